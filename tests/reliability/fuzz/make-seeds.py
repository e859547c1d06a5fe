#!/usr/bin/env python3
"""Writes the seed corpus of the Commit fuzz harness (corpus/commit/).

Each seed is a batch in the harness's input form (commitfuzz.cpp): the
transaction count, then per transaction its id byte and item count, then per
item its kind, the object from the pool and what the kind needs. The seeds
walk the main roads: creates, names and flags, relations by UUID, REF, text
and arrays, deletes with links, a failing transaction in the middle, odd
texts, nested and self-containing arrays. The files named by a hash beside
them are the inputs of earlier fuzz runs that libFuzzer's -merge kept for the
coverage they add.
"""
import os
import struct

# Pool: 0 runtime, 1 template T, 2 recurrent trigger R, 3 tag trigger G,
# 4 task K, 5 storage location S, 6 report list L, 7.. new objects.
RUNTIME, T, R, G, K, S, L, N1, N2, N3, N4 = range(11)
# Concrete types in the model's order.
TEMPLATE, RECURRENT, TAG, TASK, LIST, REPORT = 0, 1, 2, 10, 11, 12


def u32(v):
    return struct.pack('<I', v)


def create(obj, type_index, parent=None):
    # kind 0: create; parent kinds 0 none, 2 a pool object
    if parent is None:
        return bytes([0, obj, type_index, 0])
    return bytes([0, obj, type_index, 2, parent])


def set_(obj, attribute, value):
    # kind 4: set; 0xF0 and up: the attribute id follows as 32 bits
    return bytes([4, obj, 0xF0]) + u32(attribute) + value


def delete(obj):
    return bytes([12, obj])


def unknown(obj):
    return bytes([15, obj, 7])


def text(s):
    # value kind 9, text mode 5 (printable ASCII)
    assert len(s) < 16
    return bytes([9, 5, len(s)]) + bytes(ord(c) - 0x20 for c in s)


def boolean(v):
    return bytes([1, 1 if v else 0])


def uint32(v):
    return bytes([4, 200]) + u32(v)


def uuid(obj):
    return bytes([11, obj])


def ref(obj):
    return bytes([13, obj])


def uuid_text(obj):
    return bytes([9, 0, obj])


def uuid_array(*objs):
    return bytes([19, len(objs)]) + bytes(objs)


def ref_array(*objs):
    return bytes([18, len(objs)]) + bytes(objs)


def string_array(*modes):
    return bytes([17, len(modes)]) + b''.join(modes)


def variant_array(*values):
    return bytes([16, len(values)]) + b''.join(values)


def self_array(*values):
    return bytes([20, len(values)]) + b''.join(values) + bytes([0])


def nested(value, depth):
    return bytes([15]) * depth + value


def datetime(seconds):
    return bytes([7, 0]) + u32(seconds)


def batch(*transactions):
    out = bytes([len(transactions) - 1])
    for index, items in enumerate(transactions):
        out += bytes([index, len(items)]) + b''.join(items)
    return out


SEEDS = {
    'task-with-relations': batch([
        create(N1, TASK), set_(N1, 2, text('K2')), set_(N1, 68, boolean(True)),
        set_(N1, 64, uuid(T)), set_(N1, 66, uuid_array(R, G)), set_(N1, 69, text('3')),
    ]),
    'trigger-bound-by-text': batch([
        create(N1, RECURRENT), set_(N1, 2, text('Daily')), set_(N1, 96, uint32(1)),
        set_(N1, 97, datetime(3600)), set_(N1, 99, uint32(1)), set_(N1, 104, uint32(0)),
        set_(K, 72, uuid_text(N1)),
    ]),
    'deletes-with-links': batch([delete(G), delete(R)], [set_(K, 2, text('renamed')), delete(N3)]),
    'failing-middle-transaction': batch([create(N1, TASK)], [create(N2, TASK), unknown(N2)], [create(N3, TASK)]),
    'list-and-report': batch([
        create(N1, LIST), create(N2, REPORT, N1), set_(N1, 66, string_array(bytes([0, N2]))),
        set_(K, 80, uuid(N1)),
    ]),
    'refs-and-ref-arrays': batch([set_(K, 64, ref(T)), set_(K, 66, ref_array(R, G)), set_(K, 65, ref_array(S))]),
    'odd-texts': batch([
        set_(K, 2, bytes([9, 2, 0x12, 0x05])), set_(T, 2, bytes([9, 3, 1, 2, 3, 4])),
        set_(S, 96, bytes([9, 4, 0x40, 0x01, 3])), set_(T, 64, bytes([9, 5, 1, 0x41, 1])),
    ]),
    'nested-and-self-arrays': batch([
        set_(K, 66, variant_array(nested(uuid(R), 3), string_array(bytes([0, G])))),
        set_(K, 65, self_array(uuid(S))),
        set_(K, 2, nested(text('deep'), 40)),
    ]),
    'runtime-and-missing': batch([delete(RUNTIME), delete(N4)], [set_(N4, 2, text('x'))]),
    'template-upload': batch([create(N1, TEMPLATE), set_(N1, 2, text('W')), set_(N1, 64, bytes([9, 5, 1, 0x41, 1]))]),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'commit')
os.makedirs(folder, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)
print(f'{len(SEEDS)} seeds in {folder}')
