// Sample report creator. The reporting service starts it for every run of a
// report task, in this folder, with PROCESS_NAME, PROJ_ID and TASK_ID in its
// environment; the host program adds REPORTING_REPORT_FOLDER, the project's
// report folder. It writes one small report file per run into that folder,
// named by the task id and the process name, and prints one line, which the
// service traces. Plain Node.js: no packages.
'use strict';

const fs = require('fs');
const path = require('path');

function fail(message) {
  console.log('sample report creator: ' + message);
  process.exitCode = 1;
}

const processName = process.env.PROCESS_NAME || '';
const projectId = process.env.PROJ_ID || '';
const taskId = process.env.TASK_ID || '';
const folder = process.env.REPORTING_REPORT_FOLDER || '';

if (!processName || !taskId) {
  fail('PROCESS_NAME or TASK_ID is missing');
} else if (!folder) {
  fail('REPORTING_REPORT_FOLDER is missing');
} else {
  // Braces and dashes of the ids make no trouble in a file name, but keep it
  // to the characters of an id.
  const plain = (text) => text.replace(/[^0-9A-Za-z-]/g, '');
  const file = path.join(folder, 'report-' + plain(taskId) + '-' + plain(processName) + '.txt');
  const lines = [
    'Sample report',
    'Created: ' + new Date().toISOString(),
    'PROJ_ID=' + projectId,
    'TASK_ID=' + taskId,
    'PROCESS_NAME=' + processName,
    '',
  ];
  try {
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(file, lines.join('\n'), { flag: 'wx' });
    console.log('sample report creator: wrote ' + file);
  } catch (error) {
    fail('cannot write ' + file + ': ' + error.message);
  }
}
