#!/usr/bin/env node
// Usage: node validate-status.js SCHEMA FILE...
// Validates every line of every FILE (one JSON document per line, empty
// lines skipped) against the JSON schema SCHEMA with ajv. Prints one line per
// invalid document and a last line "validated N documents, M invalid".
// Exit status: 0 all valid, 1 some invalid or not JSON, 2 usage or unreadable file.
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv = require(path.join(__dirname, 'node_modules', 'ajv'));

const [schemaFile, ...files] = process.argv.slice(2);
if (!schemaFile || files.length === 0) {
  console.error('usage: validate-status.js SCHEMA FILE...');
  process.exit(2);
}
let validate;
try {
  const ajv = new Ajv({ allErrors: true });
  validate = ajv.compile(JSON.parse(fs.readFileSync(schemaFile, 'utf8')));
} catch (e) {
  console.error(`schema ${schemaFile}: ${e.message}`);
  process.exit(2);
}
let total = 0;
let invalid = 0;
for (const file of files) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    console.error(`${file}: ${e.message}`);
    process.exit(2);
  }
  text.split('\n').forEach((line, i) => {
    if (line.trim() === '') return;
    ++total;
    let doc;
    try {
      doc = JSON.parse(line);
    } catch (e) {
      ++invalid;
      console.log(`${file}:${i + 1}: not JSON: ${e.message}`);
      return;
    }
    if (!validate(doc)) {
      ++invalid;
      console.log(`${file}:${i + 1}: ${JSON.stringify(validate.errors)}`);
    }
  });
}
console.log(`validated ${total} documents, ${invalid} invalid`);
process.exit(invalid === 0 ? 0 : 1);
