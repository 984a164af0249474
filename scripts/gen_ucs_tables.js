#!/usr/bin/env node
// Builds the Unicode 3.1 property tables of the wide string classes,
// lib/string/ucs_tables.cpp (U+0000..U+FFFF and the supplementary planes),
// and an independent reference list of the same data for the tests,
// tests/string/data/ucs_reference.inc.
//
// Run by hand from the repository root when the tables need rebuilding:
//   node scripts/gen_ucs_tables.js
// It installs the npm package @unicode/unicode-3.1.0 into a temporary
// directory (never into the repository) and removes it again.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const PACKAGE = '@unicode/unicode-3.1.0@1.6.17';
const ROOT = path.resolve(__dirname, '..');
const TABLES_OUT = path.join(ROOT, 'lib/string/ucs_tables.cpp');
const REFERENCE_OUT = path.join(ROOT, 'tests/string/data/ucs_reference.inc');

// What the layout in lib/string/ucs.h is sized for.
const PAGE_SIZE = 32;
const PAGE_COUNT = 0x10000 / PAGE_SIZE;
const EXPECT_WORDS = 123;
const EXPECT_BLOCKS = 230;
const EXPECT_FAR = 5;
const FAR_DISTANCE = -512;
// Above the BMP: U+10000..U+10FFFF in chunks of 1,024 code points (32 pages).
const SUPP_FIRST = 0x10000;
const SUPP_LAST = 0x10FFFF;
const CHUNK_SIZE = 1024;
const CHUNK_COUNT = (SUPP_LAST + 1 - SUPP_FIRST) / CHUNK_SIZE;
const PAGES_PER_CHUNK = CHUNK_SIZE / PAGE_SIZE;
const EXPECT_SUPP_WORDS = 15;
const EXPECT_SUPP_BLOCKS = 49;
const EXPECT_SUPP_CHUNKS = 11;

// Category numbers of the property word, with the package's names.
const CATEGORIES = [
  ['Cn', 'Unassigned'], ['Lu', 'Uppercase_Letter'], ['Ll', 'Lowercase_Letter'],
  ['Lt', 'Titlecase_Letter'], ['Lm', 'Modifier_Letter'], ['Lo', 'Other_Letter'],
  ['Mn', 'Nonspacing_Mark'], ['Me', 'Enclosing_Mark'], ['Mc', 'Spacing_Mark'],
  ['Nd', 'Decimal_Number'], ['Nl', 'Letter_Number'], ['No', 'Other_Number'],
  ['Zs', 'Space_Separator'], ['Zl', 'Line_Separator'], ['Zp', 'Paragraph_Separator'],
  ['Cc', 'Control'], ['Cf', 'Format'], ['Co', 'Private_Use'], ['Cs', 'Surrogate'],
  ['Pc', 'Connector_Punctuation'], ['Pd', 'Dash_Punctuation'], ['Ps', 'Open_Punctuation'],
  ['Pe', 'Close_Punctuation'], ['Pi', 'Initial_Punctuation'], ['Pf', 'Final_Punctuation'],
  ['Po', 'Other_Punctuation'], ['Sm', 'Math_Symbol'], ['Sc', 'Currency_Symbol'],
  ['Sk', 'Modifier_Symbol'], ['So', 'Other_Symbol'],
];
const CATEGORY_NUMBER = new Map(CATEGORIES.map(([, name], i) => [name, i]));

function fail(message) {
  console.error(`gen_ucs_tables: ${message}`);
  process.exit(1);
}

const hex = (v, width = 4) => v.toString(16).toUpperCase().padStart(width, '0');

function loadData() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-ucs-'));
  try {
    childProcess.execFileSync('npm', ['install', '--prefix', dir, '--no-save', '--no-package-lock',
      '--no-audit', '--no-fund', '--ignore-scripts', PACKAGE], { stdio: ['ignore', 'ignore', 'inherit'] });
    const base = path.join(dir, 'node_modules/@unicode/unicode-3.1.0');
    const categories = require(path.join(base, 'General_Category'));
    const upper = require(path.join(base, 'Simple_Case_Mapping/Uppercase/code-points.js'));
    const lower = require(path.join(base, 'Simple_Case_Mapping/Lowercase/code-points.js'));
    const title = require(path.join(base, 'Simple_Case_Mapping/Titlecase/code-points.js'));
    const category = (ch) => {
      const number = CATEGORY_NUMBER.get(categories.get(ch));
      if (number === undefined) fail(`unknown category ${categories.get(ch)} of U+${hex(ch)}`);
      return number;
    };
    return {
      category,
      upper: (ch) => upper.get(ch) ?? ch,
      lower: (ch) => lower.get(ch) ?? ch,
      title: (ch) => title.get(ch) ?? ch,
      caseCodes: new Set([...upper.keys(), ...lower.keys(), ...title.keys()]),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Case type and distance of one code point, or a failure when the data does
// not fit the word's rules.
function caseOf(data, ch) {
  const up = data.upper(ch), lo = data.lower(ch), ti = data.title(ch);
  const bad = () => fail(`U+${hex(ch)}: mappings upper ${hex(up)} lower ${hex(lo)} title ${hex(ti)} do not fit`);
  if (up !== ch && lo !== ch) {
    if (ch - up !== lo - ch || ti !== ch) bad();
    return { type: 6, distance: lo - ch };
  }
  if (lo !== ch) {
    if (ti === ch + 1) return { type: 3, distance: lo - ch };
    if (ti !== ch) bad();
    return { type: 2, distance: lo - ch };
  }
  if (up !== ch) {
    if (ti === ch - 1) return { type: 5, distance: ch - up };
    if (ti !== up) bad();
    return { type: 4, distance: ch - up };
  }
  if (ti !== ch) bad();
  return { type: 0, distance: 0 };
}

// The property word of a code point; a mapping too far for the distance
// field goes to the shared list `far` and the word carries its mark.
function wordOf(data, ch, far) {
  const category = data.category(ch);
  let { type, distance } = caseOf(data, ch);
  if (type !== 0 && (distance < -512 || distance > 511)) {
    distance = FAR_DISTANCE + far.length;
    far.push({ code: ch, upper: data.upper(ch), lower: data.lower(ch), title: data.title(ch) });
  } else if (distance >= FAR_DISTANCE && distance < FAR_DISTANCE + EXPECT_FAR) {
    fail(`U+${hex(ch)}: distance ${distance} collides with the far-mapping marks`);
  }
  return (category | (type << 5) | ((distance & 0x3FF) << 22)) | 0;
}

// Numbers things in order of first use, the same thing once.
function numbering(first) {
  const items = [], numbers = new Map();
  const number = (key, item) => {
    if (!numbers.has(key)) {
      numbers.set(key, items.length);
      items.push(item);
    }
    return numbers.get(key);
  };
  if (first !== undefined) number(first, first);
  return { items, number };
}

// Blocks of 32 property-word numbers, one per page of `pages` pages from
// code point `base`.
function pageBlocks(data, base, pages, words, far) {
  const blocks = numbering();
  const pageIndex = [];
  for (let page = 0; page < pages; ++page) {
    const numbers = [];
    for (let offset = 0; offset < PAGE_SIZE; ++offset) {
      const word = wordOf(data, base + page * PAGE_SIZE + offset, far);
      numbers.push(words.number(word, word));
    }
    pageIndex.push(blocks.number(numbers.join(','), { numbers, firstPage: base / PAGE_SIZE + page }));
  }
  return { blocks: blocks.items, pageIndex };
}

function expectCount(what, actual, expected) {
  if (actual !== expected) fail(`${actual} ${what}, expected ${expected}`);
}

function buildTables(data) {
  const far = [];
  const words = numbering(0);  // number 0: unassigned, no case
  const { blocks, pageIndex } = pageBlocks(data, 0, PAGE_COUNT, words, far);
  expectCount('property words', words.items.length, EXPECT_WORDS);
  expectCount('blocks', blocks.length, EXPECT_BLOCKS);

  // Above the BMP, pages are grouped in chunks and equal chunks shared.
  const suppWords = numbering(0);
  const supp = pageBlocks(data, SUPP_FIRST, CHUNK_COUNT * PAGES_PER_CHUNK, suppWords, far);
  const chunks = numbering();
  const chunkIndex = [];
  for (let c = 0; c < CHUNK_COUNT; ++c) {
    const pages = supp.pageIndex.slice(c * PAGES_PER_CHUNK, (c + 1) * PAGES_PER_CHUNK);
    chunkIndex.push(chunks.number(pages.join(','), { pages, first: SUPP_FIRST + c * CHUNK_SIZE }));
  }
  expectCount('supplementary property words', suppWords.items.length, EXPECT_SUPP_WORDS);
  expectCount('supplementary blocks', supp.blocks.length, EXPECT_SUPP_BLOCKS);
  expectCount('supplementary chunks', chunks.items.length, EXPECT_SUPP_CHUNKS);
  expectCount('far mappings', far.length, EXPECT_FAR);
  return {
    words: words.items, blocks, pageIndex, far,
    suppWords: suppWords.items, suppBlocks: supp.blocks, chunks: chunks.items, chunkIndex,
  };
}

// The word as a readable initializer: word(category, case type, distance).
function wordSource(word) {
  const category = `UCS_${CATEGORIES[word & 31][0]}`;
  const type = (word >> 5) & 7;
  const distance = word >> 22;
  if (distance < FAR_DISTANCE + EXPECT_FAR)
    return `word(${category}, ${type}, ucs_far_distance + ${distance - FAR_DISTANCE})`;
  return `word(${category}, ${type}, ${distance})`;
}

function rows(values, perLine, format) {
  const lines = [];
  for (let i = 0; i < values.length; i += perLine)
    lines.push('    ' + values.slice(i, i + perLine).map(format).join(', ') + ',');
  return lines;
}

// Numbers of 0..255, 16 to a line, each line headed by `label` (i).
function byteRows(values, label) {
  const lines = [];
  for (let i = 0; i < values.length; i += 16) {
    const line = values.slice(i, i + 16).map((b) => String(b).padStart(3)).join(', ');
    lines.push(label ? `    ${line},  // ${label(i)}` : `    ${line},`);
  }
  return lines;
}

function writeTables({ words, blocks, pageIndex, far, suppWords, suppBlocks, chunks, chunkIndex }) {
  const out = [];
  const blockRows = (list) => list.forEach((block, b) => {
    out.push(`    // ${b}: first used by U+${hex(block.firstPage * PAGE_SIZE)}`);
    out.push(...byteRows(block.numbers));
  });
  const wordRows = (list) => list.forEach((word, n) => out.push(`    ${(wordSource(word) + ',').padEnd(48)}// ${n}`));
  out.push('// Unicode 3.1 character properties of every code point: general category');
  out.push('// and simple case mappings, in the layout that string/ucs.h describes.');
  out.push('// Generated by scripts/gen_ucs_tables.js; do not edit.');
  out.push('#include "string/ucs.h"');
  out.push('');
  out.push('namespace Velk {');
  out.push('');
  out.push('// Block of each page of 32 code points.');
  out.push('alignas(64) const std::uint8_t ucs_page_index[ucs_page_count] = {');
  out.push(...byteRows(pageIndex, (i) => `U+${hex(i * PAGE_SIZE)}`));
  out.push('};');
  out.push('');
  out.push('// Property-word number of each code point of a block.');
  out.push('alignas(64) const std::uint8_t ucs_block_table[ucs_block_count * ucs_page_size] = {');
  blockRows(blocks);
  out.push('};');
  out.push('');
  out.push('namespace {');
  out.push('constexpr std::int32_t word(int category, int case_type, int distance) {');
  out.push('  return static_cast<std::int32_t>(static_cast<std::uint32_t>(distance) << ucs_distance_shift |');
  out.push('                                   static_cast<std::uint32_t>(case_type << ucs_case_type_shift | category));');
  out.push('}');
  out.push('}  // namespace');
  out.push('');
  out.push('alignas(64) const std::int32_t ucs_properties[ucs_property_count] = {');
  wordRows(words);
  out.push('};');
  out.push('');
  out.push('// Above the BMP: the chunk of each 1,024 code points from U+10000.');
  out.push('alignas(64) const std::uint8_t ucs_supp_chunk_index[ucs_supp_chunk_count] = {');
  out.push(...byteRows(chunkIndex, (i) => `U+${hex(SUPP_FIRST + i * CHUNK_SIZE)}`));
  out.push('};');
  out.push('');
  out.push('// Block of each page of 32 code points of a chunk.');
  out.push('alignas(64) const std::uint8_t ucs_supp_chunk_table[ucs_supp_chunk_kinds * ucs_supp_pages_per_chunk] = {');
  chunks.forEach((chunk, c) => {
    out.push(`    // ${c}: first used by U+${hex(chunk.first)}`);
    out.push(...byteRows(chunk.pages));
  });
  out.push('};');
  out.push('');
  out.push('// Property-word number of each code point of a block.');
  out.push('alignas(64) const std::uint8_t ucs_supp_block_table[ucs_supp_block_count * ucs_page_size] = {');
  blockRows(suppBlocks);
  out.push('};');
  out.push('');
  out.push('alignas(64) const std::int32_t ucs_supp_properties[ucs_supp_property_count] = {');
  wordRows(suppWords);
  out.push('};');
  out.push('');
  out.push('// Mappings whose distance does not fit the word: code, upper, lower, title.');
  out.push('const UCS_FAR_MAPPING ucs_far_mappings[ucs_far_mapping_count] = {');
  for (const m of far)
    out.push(`    {0x${hex(m.code)}, 0x${hex(m.upper)}, 0x${hex(m.lower)}, 0x${hex(m.title)}},`);
  out.push('};');
  out.push('');
  out.push('}  // namespace Velk');
  fs.writeFileSync(TABLES_OUT, out.join('\n') + '\n');
}

// Straight from the data, with none of the table rules: category runs by
// two-letter name, and every code point with a case mapping.
function writeReference(data) {
  const runs = [];
  let last = -1;
  for (let ch = 0; ch <= SUPP_LAST; ++ch) {
    const category = data.category(ch);
    if (category !== last) runs.push({ first: ch, name: CATEGORIES[category][0] });
    last = category;
  }
  const cases = [...data.caseCodes].sort((a, b) => a - b);
  const out = [];
  out.push('// Unicode 3.1 general categories and simple case mappings of U+0000..U+10FFFF,');
  out.push('// taken straight from the character data to check the property tables.');
  out.push('// Generated by scripts/gen_ucs_tables.js; do not edit.');
  out.push('#pragma once');
  out.push('');
  out.push('#include <cstdint>');
  out.push('');
  out.push('namespace ucs_reference {');
  out.push('');
  out.push('// Each run lasts up to the next run\'s first code point (the last to U+10FFFF).');
  out.push('struct CATEGORY_RUN {');
  out.push('  std::uint32_t first;');
  out.push('  char name[3];');
  out.push('};');
  out.push('');
  out.push('inline constexpr CATEGORY_RUN category_runs[] = {');
  out.push(...rows(runs, 6, (r) => `{0x${hex(r.first)}, "${r.name}"}`));
  out.push('};');
  out.push('');
  out.push('// Code points with any simple case mapping; a missing mapping is the code itself.');
  out.push('struct CASE_ENTRY {');
  out.push('  std::uint32_t code, upper, lower, title;');
  out.push('};');
  out.push('');
  out.push('inline constexpr CASE_ENTRY case_entries[] = {');
  out.push(...rows(cases, 2, (ch) =>
    `{0x${hex(ch)}, 0x${hex(data.upper(ch))}, 0x${hex(data.lower(ch))}, 0x${hex(data.title(ch))}}`));
  out.push('};');
  out.push('');
  out.push('}  // namespace ucs_reference');
  fs.mkdirSync(path.dirname(REFERENCE_OUT), { recursive: true });
  fs.writeFileSync(REFERENCE_OUT, out.join('\n') + '\n');
}

const data = loadData();
const tables = buildTables(data);
writeTables(tables);
writeReference(data);
console.log(`gen_ucs_tables: ${tables.words.length} property words, ${tables.blocks.length} blocks, ` +
  `${tables.far.length} far mappings`);
