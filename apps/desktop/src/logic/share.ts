// The sharing panel's tiles and the configuration lists it sends.
import type { BusInfo, HostConfig, Inventory, StripInfo, StripKind } from "./types";

export interface Tile {
  /** The ids the tile stands for: one, or a linked pair, lower id first. */
  ids: number[];
  numberText: string;
  name: string;
  color: number;
  wide: boolean;
  badge?: string;
  inUse: boolean;
  pressed: boolean;
}

const two = (n: number) => String(n).padStart(2, "0");

interface Entry {
  id: number;
  pair?: number;
}

/**
 * Entries in order, each with its partner when linked. An entry whose partner has the lower id
 * is shown by the partner's tile; a pair that points at nothing stands alone.
 */
function pairUp<T extends Entry>(entries: T[]): { entry: T; partner?: T }[] {
  const byId = new Map(entries.map((e) => [e.id, e]));
  const out: { entry: T; partner?: T }[] = [];
  for (const entry of entries) {
    const partner = entry.pair === undefined ? undefined : byId.get(entry.pair);
    if (partner && partner.id < entry.id && partner.pair === entry.id) continue;
    if (partner && partner.id > entry.id) out.push({ entry, partner });
    else out.push({ entry });
  }
  return out;
}

const anyIn = (ids: number[], list: number[]) => ids.some((id) => list.includes(id));

export function busTiles(inventory: Inventory, config: HostConfig, watching: number[]): Tile[] {
  return pairUp<BusInfo>(inventory.buses).map(({ entry, partner }) => {
    const ids = partner ? [entry.id, partner.id] : [entry.id];
    return {
      ids,
      numberText: ids.map(two).join("+"),
      name: entry.name,
      color: entry.color,
      wide: !!partner,
      badge: partner ? "Stereo" : undefined,
      inUse: watching.includes(entry.id),
      pressed: anyIn(ids, config.buses),
    };
  });
}

export const STRIP_GROUPS: { kind: StripKind; title: string }[] = [
  { kind: "ch", title: "Inputs" },
  { kind: "aux", title: "Aux in" },
  { kind: "fx", title: "FX returns" },
];

export function stripTiles(inventory: Inventory, config: HostConfig, kind: StripKind): Tile[] {
  const group = inventory.strips.filter((s) => s.kind === kind);
  const position = new Map(group.map((s, i) => [s.id, i + 1]));
  return pairUp<StripInfo>(group).map(({ entry, partner }) => {
    const members = partner ? [entry, partner] : [entry];
    const ids = members.map((s) => s.id);
    return {
      ids,
      numberText: members.map((s) => two(position.get(s.id)!)).join("+"),
      name: members.map((s) => s.name).join(" / "),
      color: entry.color,
      wide: !!partner,
      badge: partner ? "Linked" : undefined,
      inUse: false,
      pressed: anyIn(ids, config.strips),
    };
  });
}

const once = (ids: number[]) => [...new Set(ids)];

/** The bus list after a tile press: order kept, the tile's ids appended or all removed, each id once. */
export function toggleBuses(current: number[], ids: number[], pressed: boolean): number[] {
  const kept = once(current).filter((id) => !ids.includes(id));
  if (!pressed) return kept;
  const had = once(current);
  return [...had, ...ids.filter((id) => !had.includes(id))];
}

/** The strip list after a change: each id once, ascending. */
export const sortStrips = (ids: number[]): number[] => once(ids).sort((a, b) => a - b);

export function toggleStrips(current: number[], ids: number[], pressed: boolean): number[] {
  const rest = current.filter((id) => !ids.includes(id));
  return sortStrips(pressed ? [...rest, ...ids] : rest);
}

export const namedStrips = (inventory: Inventory): number[] =>
  inventory.strips.filter((s) => s.named).map((s) => s.id);

export const allStrips = (inventory: Inventory): number[] => sortStrips(inventory.strips.map((s) => s.id));

/** "{n} of {total} buses" with n the distinct configured ids, or "None yet". */
export function busesAside(config: HostConfig, inventory: Inventory): string {
  const n = once(config.buses).length;
  return n === 0 ? "None yet" : `${n} of ${inventory.buses.length} buses`;
}

export const withBuses = (config: HostConfig, buses: number[]): HostConfig => ({ ...config, buses });
export const withStrips = (config: HostConfig, strips: number[]): HostConfig => ({ ...config, strips });

/** Swatch classes by desk colour index; unknown indices show the grey of index 0. */
const SWATCHES = [
  "bg-neutral-600", "bg-red-500", "bg-green-500", "bg-yellow-400",
  "bg-blue-500", "bg-fuchsia-500", "bg-cyan-400", "bg-neutral-300",
];

export const deskColor = (index: number): string => SWATCHES[index] ?? SWATCHES[0];
