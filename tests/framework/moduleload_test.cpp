// Loads the built module the way a host does and checks what it exports.
#include "kycore/kyresult.h"
#include <kycore/kycore.h>
#include <kycore/kyunknown.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifndef KESH_MODULE_PATH
#error "KESH_MODULE_PATH must name the built module"
#endif

namespace
{
using InitModuleFn = KYRESULT (*)();
using CreateInstanceModuleFn = KYRESULT (*)(const KYUUID&, IKyUnknown*, const KYUUID&, KYSTR, void**);
using ExitModuleFn = KYRESULT (*)();

// The ids are spelled out here, so if the module changes one of them, the matching create call
// below fails.
constexpr KYUUID CLSID_Service = {
    0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA}};
constexpr KYUUID CLSID_Initializer = {
    0x8DCD82DF, 0x4A38, 0x438F, {0xAA, 0x1F, 0x17, 0xDF, 0xCF, 0x12, 0x36, 0x78}};
constexpr KYUUID IID_Initializer = {
    0xD30357E3, 0x88A2, 0x423B, {0x9A, 0x05, 0x40, 0x7C, 0x60, 0xA6, 0x75, 0x18}};
constexpr KYUUID CLSID_NotServed = {0x00000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};

// The names of the defined global and weak symbols of the file's dynamic symbol
// table (what "nm -D --defined-only" lists), read from the ELF sections.
std::set<std::string> DefinedDynamicSymbols(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that cannot be opened gives an empty image and so an empty set, which the export test
    // reports as a mismatch.
    if (image.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return names;

    // Copies the section header at the index into out, and succeeds only if both the header and
    // the content it describes lie within the file. The copy is needed because bytes in a char
    // buffer need not be aligned for an Elf64_Shdr.
    auto section = [&](size_t index, Elf64_Shdr& out)
    {
        const size_t offset = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (index >= header.e_shnum || offset + sizeof(Elf64_Shdr) > image.size())
            return false;
        std::memcpy(&out, image.data() + offset, sizeof out);
        return out.sh_offset + out.sh_size <= image.size();
    };
    for (size_t i = 0; i < header.e_shnum; ++i)
    {
        Elf64_Shdr symbols;
        Elf64_Shdr strings;
        // For a dynamic symbol table sh_link is the index of the string table that holds its
        // names, so both sections are needed.
        if (!section(i, symbols) || symbols.sh_type != SHT_DYNSYM || !section(symbols.sh_link, strings))
            continue;
        // Entry 0 of an ELF symbol table is reserved and names nothing. A table of 240 bytes holds
        // ten entries of 24 bytes, and the loop visits 1 to 9.
        for (size_t s = 1; s < symbols.sh_size / sizeof(Elf64_Sym); ++s)
        {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + symbols.sh_offset + s * sizeof(Elf64_Sym), sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols are imports, not exports, and local ones cannot be reached from
            // outside.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                symbol.st_name >= strings.sh_size)
                continue;
            // The length is limited to the rest of the string table, so a name without a
            // terminator ends there: offset 10 in a table of 16 bytes leaves at most 6 characters.
            const char* name = image.data() + strings.sh_offset + symbol.st_name;
            names.insert(std::string(name, strnlen(name, strings.sh_size - symbol.st_name)));
        }
    }
    return names;
}

TEST(ModuleLoad, ExportsExactlyTheThreeEntryPoints)
{
    // Comparing whole sets makes an additional export fail just as a missing one does.
    EXPECT_EQ(DefinedDynamicSymbols(KESH_MODULE_PATH),
              (std::set<std::string>{"KyCreateInstanceModule", "KyExitModule", "KyInitModule"}));
}

TEST(ModuleLoad, HostCallingOrderWorksOnTheLoadedModule)
{
    // RTLD_NOW resolves all symbols at once, so a missing function shows up here and not at its
    // first call.
    void* module = dlopen(KESH_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto init = reinterpret_cast<InitModuleFn>(dlsym(module, "KyInitModule"));
    auto create = reinterpret_cast<CreateInstanceModuleFn>(dlsym(module, "KyCreateInstanceModule"));
    auto exit = reinterpret_cast<ExitModuleFn>(dlsym(module, "KyExitModule"));
    ASSERT_TRUE(init != nullptr && create != nullptr && exit != nullptr);

    EXPECT_EQ(init(), KY_R_OK);

    void* out = nullptr;
    ASSERT_EQ(create(CLSID_Service, nullptr, IID_IKyComponentLifecycle, nullptr, &out), KY_R_OK);
    auto* service = static_cast<IKyComponentLifecycle*>(out);
    EXPECT_EQ(service->Activate(), KY_R_OK);
    EXPECT_EQ(service->Deactivate(), KY_R_OK);

    void* initializer = nullptr;
    ASSERT_EQ(create(CLSID_Initializer, nullptr, IID_Initializer, nullptr, &initializer), KY_R_OK);

    void* none = nullptr;
    EXPECT_EQ(create(CLSID_NotServed, nullptr, IID_IKyUnknown, nullptr, &none), KY_R_CLASS_NOT_AVAILABLE);

    // The exit comes while the host still holds two objects, which must survive it. Both are
    // released before dlclose, because the code of Release lives in the module.
    EXPECT_EQ(exit(), KY_R_OK);
    EXPECT_EQ(service->Release(), 0u) << "after the exit the host's reference is the last";
    EXPECT_EQ(static_cast<IKyUnknown*>(initializer)->Release(), 0u);
    EXPECT_EQ(dlclose(module), 0);
}
} // namespace
