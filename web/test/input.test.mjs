// Amounts as people type them, and the split editor's parts: the two places where the interface
// itself turns input into what the API stores. Run with `node --test` (the CTest entry does).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { transform } from "esbuild";

async function load(file) {
  const source = fs.readFileSync(new URL(file, import.meta.url), "utf8");
  const { code } = await transform(source, { loader: file.endsWith("x") ? "tsx" : "ts", format: "esm" });
  return import("data:text/javascript;base64," + Buffer.from(code).toString("base64"));
}

const { parseGermanAmount, amountInput } = await load("../src/format.ts");

test("amounts typed the German or the English way", () => {
  const cases = [
    ["1.234,50", "1234.50"],
    ["1234,5", "1234.5"],
    ["0,99", "0.99"],
    ["12.345.678,00", "12345678.00"],
    ["1.234", "1234"],
    ["1234.50", "1234.50"],
    ["1,234.50", "1234.50"],
    ["  12 € ", "12"],
    ["12 EUR", "12"],
    ["-5,00", "-5.00"],
    ["", ""],
    ["   ", ""],
    ["12,3,4", null],
    ["1.23.4,00", null],
    ["abc", null],
    ["1,2.3", null],
  ];
  for (const [typed, sent] of cases) assert.equal(parseGermanAmount(typed), sent, `„${typed}“`);
});

test("a stored amount comes back into the field in the German form", () => {
  assert.equal(amountInput(1234.5), "1.234,50");
  assert.equal(amountInput(null), "");
  assert.equal(parseGermanAmount(amountInput(987654.3)), "987654.30");
});

test("cut markers and excluded pages become the parts of a split", async () => {
  const { partsFrom } = await load("../src/split_parts.ts");
  const cases = [
    [4, [], [], [[1, 2, 3, 4]]],
    [4, [2], [], [[1, 2], [3, 4]]],
    [5, [2], [3], [[1, 2], [4, 5]]], // an excluded separator page starts the second part
    [5, [2, 3], [3], [[1, 2], [4, 5]]], // a part of only excluded pages disappears
    [3, [1, 2], [], [[1], [2], [3]]],
    [3, [], [1, 2, 3], []],
  ];
  for (const [pages, cuts, excluded, parts] of cases) {
    assert.deepEqual(partsFrom(pages, new Set(cuts), new Set(excluded)), parts, JSON.stringify({ cuts, excluded }));
  }
});
