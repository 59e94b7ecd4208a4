import { describe, expect, test } from "vitest";
import {
  allStrips, busesAside, busTiles, deskColor, namedStrips, stripTiles, toggleBuses, toggleStrips,
} from "../../src/logic/share";
import { inventory } from "../fixtures";

const inv = inventory();
const cfg = (buses: number[], strips: number[] = []) => ({ buses, strips });

describe("bus tiles", () => {
  test("one tile per bus, a linked pair on one wide tile with both numbers", () => {
    const tiles = busTiles(inv, cfg([]), []);
    expect(tiles).toHaveLength(15);
    expect(tiles.slice(0, 4).map((t) => [t.numberText, t.name, t.wide, t.badge])).toEqual([
      ["01", "Drums", false, undefined],
      ["02", "Bass", false, undefined],
      ["03+04", "Keys", true, "Stereo"],
      ["05", "Vocals", false, undefined],
    ]);
    expect(tiles.at(-1)!.numberText).toBe("16");
  });

  test("pressed when any id is shared; in use only by the tile's own bus id", () => {
    const tiles = busTiles(inv, cfg([3]), [4, 2]);
    const pair = tiles.find((t) => t.numberText === "03+04")!;
    expect(pair.pressed).toBe(true);
    expect(pair.inUse).toBe(false);
    expect(tiles.find((t) => t.numberText === "02")!.inUse).toBe(true);
    expect(tiles.find((t) => t.numberText === "01")!.pressed).toBe(false);
  });

  test("a pair that points at a missing or unlinked partner stands alone", () => {
    const odd = inventory();
    odd.buses[3].pair = undefined; // bus 4 no longer points back at 3
    odd.buses[9].pair = 2; // bus 10 claims bus 2, which does not link back
    const numbers = busTiles(odd, cfg([]), []).map((t) => t.numberText);
    expect(numbers).toContain("04");
    expect(numbers).toContain("10");
  });
});

describe("bus lists sent", () => {
  test.each([
    ["03+04 pressed from 3 alone removes both", [1, 3], [3, 4], false, [1]],
    ["03+04 pressed again appends 3 then 4", [1], [3, 4], true, [1, 3, 4]],
    ["adding keeps the order and appends only missing ids", [9, 4, 2], [3, 4], true, [9, 4, 2, 3]],
    ["ids held twice are sent once", [5, 2, 5], [7], true, [5, 2, 7]],
    ["an id unknown to the inventory stays", [40, 1], [1], false, [40]],
  ])("%s", (_, current, ids, pressed, sent) => expect(toggleBuses(current, ids, pressed)).toEqual(sent));

  test("aside counts distinct ids, unknown ones included", () => {
    expect(busesAside(cfg([]), inv)).toBe("None yet");
    expect(busesAside(cfg([1, 1, 40]), inv)).toBe("2 of 16 buses");
  });
});

describe("strip tiles", () => {
  test("numbered by position within the group; a linked pair shows both names", () => {
    const inputs = stripTiles(inv, cfg([]), "ch");
    expect(inputs).toHaveLength(31);
    expect(inputs[0].numberText).toBe("01");
    const piano = inputs.find((t) => t.ids.includes(4))!;
    expect(piano).toMatchObject({ numberText: "05+06", name: "Piano L / Piano R", badge: "Linked", wide: true, ids: [4, 5] });
    const aux = stripTiles(inv, cfg([]), "aux");
    expect(aux[0]).toMatchObject({ numberText: "01+02", name: "Aux 1 / Aux 2", ids: [32, 33] });
    expect(aux[1].numberText).toBe("03");
    expect(stripTiles(inv, cfg([]), "fx").map((t) => t.numberText)[0]).toBe("01");
  });

  test("a partner in another group does not join the tile", () => {
    const odd = inventory();
    odd.strips[31].pair = 32; // last input linked to the first aux
    const last = stripTiles(odd, cfg([]), "ch").at(-1)!;
    expect(last).toMatchObject({ ids: [31], numberText: "32", wide: false });
  });

  test("pressed when any id is shared, never in use", () => {
    const tiles = stripTiles(inv, cfg([], [5]), "ch");
    expect(tiles.find((t) => t.ids.includes(5))!.pressed).toBe(true);
    expect(tiles.every((t) => !t.inUse)).toBe(true);
  });
});

describe("strip lists sent", () => {
  test("sorted and each id once", () => {
    expect(toggleStrips([7, 2, 2], [4, 5], true)).toEqual([2, 4, 5, 7]);
    expect(toggleStrips([4, 5, 9], [4, 5], false)).toEqual([9]);
  });
  test("All sends 0 to 47 ascending; Named those named, in inventory order", () => {
    expect(allStrips(inv)).toEqual(Array.from({ length: 48 }, (_, i) => i));
    expect(namedStrips(inv)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    const none = inventory();
    none.strips.forEach((s) => (s.named = false));
    expect(namedStrips(none)).toEqual([]);
  });
});

test("desk colours: unknown indices show the grey of index 0", () => {
  expect(deskColor(1)).toBe("bg-red-500");
  expect(deskColor(7)).toBe("bg-neutral-300");
  expect(deskColor(9)).toBe(deskColor(0));
  expect(deskColor(-1)).toBe("bg-neutral-600");
});
