// HostState fixtures as the host writes them.
import type { BusInfo, HostState, Inventory, StripInfo } from "../core/api/types";

type DeepPartial<T> = { [K in keyof T]?: T[K] extends object ? DeepPartial<T[K]> | T[K] : T[K] };

export function baseState(): HostState {
  return {
    host: {
      desk: { status: "closed", host: null, info: null },
      relay: { status: "idle", clients: 0, watching: [], meters: false },
      inventory: null,
      config: { buses: [], strips: [] },
    },
    room: null,
    relayUrl: "https://relay.velmor.invalid",
    deskHost: null,
    desks: [],
    discovering: false,
    testDesk: false,
    error: null,
    notices: [],
    version: "0.1.7",
    update: { status: "none" },
    openAtLogin: false,
  };
}

/** A full inventory: 16 buses (3+4 linked), 48 strips (ch 1+2 linked, aux 1+2 linked). */
export function inventory(): Inventory {
  const buses: BusInfo[] = Array.from({ length: 16 }, (_, i) => ({
    id: i + 1,
    name: ["Drums", "Bass", "Keys", "Keys", "Vocals"][i] ?? `Mix ${i + 1}`,
    color: i % 8,
  }));
  buses[2].pair = 4;
  buses[3].pair = 3;
  const strips: StripInfo[] = Array.from({ length: 48 }, (_, id) => {
    const kind = id < 32 ? "ch" : id < 40 ? "aux" : "fx";
    const names = ["Kick", "Snare", "Bass DI", "Guitar", "Piano L", "Piano R", "Vox 1", "Vox 2"];
    const name = kind === "ch" ? names[id] ?? `Ch ${id + 1}` : kind === "aux" ? `Aux ${id - 31}` : `FX ${id - 39}`;
    return { id, kind, name, color: id === 7 ? 9 : id % 8, named: kind === "ch" && id < 8 };
  });
  strips[4].pair = 5;
  strips[5].pair = 4;
  strips[32].pair = 33;
  strips[33].pair = 32;
  return { strips, buses };
}

export function state(patch: (s: HostState) => void = () => {}): HostState {
  const s = baseState();
  patch(s);
  return s;
}

export const room = {
  roomId: "k3v9x2ab",
  name: "St Mark's",
  password: null as string | null,
  joinUrl: "https://app.velmor.invalid/r/k3v9x2ab",
  passwordUnreadable: false,
};

/** Test desk online with a room and two musicians. */
export function testDeskOnline(): HostState {
  return state((s) => {
    s.testDesk = true;
    s.deskHost = "127.0.0.1";
    s.host.desk = { status: "online", host: "127.0.0.1", info: { ip: "127.0.0.1", name: "Test", model: "X32", version: "4.06" } };
    s.host.relay = { status: "online", clients: 2, watching: [1, 5], meters: true };
    s.host.inventory = inventory();
    s.host.config = { buses: [1, 2, 3, 4, 5], strips: [0, 1, 2, 3, 4, 5, 6, 7] };
    s.room = { ...room };
  });
}

export type { DeepPartial };
