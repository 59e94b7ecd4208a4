import { expect, test } from "vitest";
import { cn } from "../../ra-dad/cn";

test.each([
  [["size-14", "size-3"], "size-3"],
  [["h-4 w-1.5", "h-3 w-1"], "h-3 w-1"],
  [["border-2", "border-[1.5px]"], "border-[1.5px]"],
  [["border-2 border-neutral-800", "border-neutral-700"], "border-2 border-neutral-700"],
  [["border-t-neutral-500", "border-t-amber-300"], "border-t-amber-300"],
  [["text-neutral-300", "text-neutral-400"], "text-neutral-400"],
  [["text-sm font-medium", "text-[13px]"], "font-medium text-[13px]"],
  [["text-[13px] leading-5"], "text-[13px] leading-5"],
  [["bg-neutral-800", "data-pressed:bg-neutral-100"], "bg-neutral-800 data-pressed:bg-neutral-100"],
  [["hover:bg-neutral-700", "bg-white"], "hover:bg-neutral-700 bg-white"],
  [["!px-2", "px-4"], "!px-2 px-4"],
  [["drag", "unknown-class", "px-2"], "drag unknown-class px-2"],
])("cn(%j) is %j", (parts, merged) => expect(cn(...parts)).toBe(merged));

test("false, null, empty parts are skipped and arrays flattened in order", () => {
  expect(cn("a", false, null, undefined, "", ["b", ["c", false]], "d")).toBe("a b c d");
});
