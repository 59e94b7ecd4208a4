import { extendTailwindMerge, type ClassNameValue } from "tailwind-merge";

const merge = extendTailwindMerge({ cacheSize: 8192 });

/**
 * Joins class parts (texts, nested arrays; false, null and empty parts skipped) and drops every
 * utility class that a later class of the same group and the same variants overrides.
 */
export function cn(...parts: ClassNameValue[]): string {
  return merge(parts);
}
