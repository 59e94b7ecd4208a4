// Texts the screen derives from the host's state.
import type { DeskState, HostState, Inventory, RelayStatus } from "./types";

const DESK_TEXTS: Record<string, string> = {
  closed: "Not connected",
  connecting: "Looking for the desk",
  online: "Online",
  offline: "Lost. Still trying",
};

const RELAY_TEXTS: Record<string, string> = {
  idle: "Starting",
  connecting: "Connecting",
  online: "Open",
  offline: "Relay lost. Still trying",
  replaced: "Taken over by another copy",
  rejected: "Refused. Making a new link",
};

export const deskStatusText = (status: string): string => DESK_TEXTS[status] ?? status;
export const relayStatusText = (status: RelayStatus | string): string => RELAY_TEXTS[status] ?? status;

// How the host's error line for a room that the relay keeps refusing says when the next link is
// made: the first refusal makes one at once, the later ones wait ever longer.
const NEXT_LINK = /\bA new link in (\d+(?:\.\d+)?) s\./;

/**
 * The room's status line. While the relay refuses the room and the error line says when the next
 * link comes, the status says the same instead of a new link being made now.
 */
export function roomStatusText(status: RelayStatus | string, error: string | null): string {
  const next = status === "rejected" ? error?.match(NEXT_LINK) : null;
  // A no-break space holds the wait and its unit together where the status wraps.
  return next ? `Refused. A new link in ${next[1]}\u00a0s` : relayStatusText(status);
}

/** "abcd1234" → "ABCD-1234"; ids of four characters or fewer get a trailing "-". */
export function formatRoomId(id: string): string {
  return `${id.slice(0, 4)}-${id.slice(4)}`.toUpperCase();
}

/** Shown in place of a room id when there is no room. */
export const NO_ROOM_ID = "\u2013\u2013\u2013\u2013 \u2013\u2013\u2013\u2013";

/** The desk heading: model and name, else the address the link was opened to, else "No desk". */
export function deskTitle(desk: DeskState): string {
  if (desk.info) return `${desk.info.model} ${desk.info.name}`;
  if (desk.host !== null) return desk.host;
  return "No desk";
}

export const isServing = (s: HostState): boolean =>
  s.host.desk.status === "online" && s.host.relay.status === "online";

/** The room footer's line: the watched buses by name, in the order they are watched. */
export function inUseText(watching: number[], inventory: Inventory | null): string {
  if (watching.length === 0) return "Nobody has a mix open";
  const names = watching.map((id) => inventory?.buses.find((b) => b.id === id)?.name ?? `Bus ${id}`);
  return `In use: ${names.join(", ")}`;
}

/** The update banner's sentences after its bold lead. */
export function updateDetail(clients: number): string {
  let text = " Restarting takes a few seconds; the desk and the room reconnect by themselves.";
  if (clients > 0) {
    const who = clients === 1 ? "1 musician is" : `${clients} musicians are`;
    text += ` ${who} connected and can't change their mixes until it's back.`;
  }
  return text;
}

export const updateLead = (version: string): string => `Version ${version} is ready.`;
