'use strict';
// Loads the native addon brevant_engine: the file named by BREVANT_ADDON when set, else the one the
// project's CMake build leaves in build/.
const fs = require('node:fs');
const path = require('node:path');

function candidates() {
  if (process.env.BREVANT_ADDON) return [path.resolve(process.env.BREVANT_ADDON)];
  const root = path.join(__dirname, '..');
  return [path.join(root, 'build', 'brevant_engine.node'), path.join(root, 'build', 'Release', 'brevant_engine.node')];
}

function load() {
  const tried = candidates();
  for (const file of tried) {
    if (fs.existsSync(file)) return require(file);
  }
  const where = process.env.BREVANT_ADDON ? 'BREVANT_ADDON names ' : 'looked for ';
  throw new Error(
    `brevant_engine: the native addon is not built (${where}${tried.join(', ')}).\n` +
      'Build it with:\n' +
      '  npm install\n' +
      '  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target brevant_engine\n' +
      '(or run npm test, which installs what is missing and builds everything).'
  );
}

module.exports = load();
