// The host's state as the window receives it: the reply of "get_state" and the payload of the
// event "state". Only the fields the page reads are typed precisely.

export type DeskStatus = "closed" | "connecting" | "online" | "offline";
export type RelayStatus = "idle" | "connecting" | "online" | "offline" | "replaced" | "rejected";
export type StripKind = "ch" | "aux" | "fx";

export interface DeskInfo {
  ip: string;
  name: string;
  model: string;
  version: string;
}

export interface StripInfo {
  id: number;
  kind: StripKind;
  name: string;
  color: number;
  named: boolean;
  pair?: number;
}

export interface BusInfo {
  id: number;
  name: string;
  color: number;
  pair?: number;
}

export interface Inventory {
  strips: StripInfo[];
  buses: BusInfo[];
}

export interface HostConfig {
  buses: number[];
  strips: number[];
}

export interface RoomState {
  roomId: string;
  name: string;
  password: string | null;
  joinUrl: string;
  /** A password is set but cannot be read under this run's key: the relay may still require it. */
  passwordUnreadable: boolean;
}

/** The name and password that a room being made gets (there is no room meanwhile). */
export interface PendingRoom {
  name: string;
  password: string | null;
  passwordUnreadable: boolean;
}

export type UpdateStatus =
  | { status: "none" }
  | { status: "downloading"; version: string; percent: number }
  | { status: "ready"; version: string };

export interface HostState {
  host: {
    desk: { status: DeskStatus; host: string | null; info: DeskInfo | null };
    relay: { status: RelayStatus; clients: number; watching: number[]; meters: boolean };
    inventory: Inventory | null;
    config: HostConfig;
  };
  room: RoomState | null;
  /** Only while a new room is being made. */
  pendingRoom?: PendingRoom;
  relayUrl: string;
  deskHost: string | null;
  desks: DeskInfo[];
  discovering: boolean;
  testDesk: boolean;
  error: string | null;
  /** Conditions that last, each a sentence, shown beside the error line while they hold. */
  notices: string[];
  version: string;
  update: UpdateStatus;
  openAtLogin: boolean;
}

/** The page's one API object, `window.quintavel`, installed by the bridge script. */
export interface QuintavelApi {
  getState(): Promise<HostState>;
  installUpdate(): Promise<null>;
  onState(listener: (state: HostState) => void): () => void;
  discover(): Promise<null>;
  connectDesk(address: string): Promise<null>;
  connectTestDesk(): Promise<null>;
  disconnectDesk(): Promise<null>;
  setConfig(config: HostConfig): Promise<null>;
  setPassword(password: string | null): Promise<null>;
  setRoomName(name: string): Promise<null>;
  newRoom(): Promise<null>;
  copyLink(): Promise<null>;
  setOpenAtLogin(on: boolean): Promise<null>;
}

declare global {
  interface Window {
    quintavel?: QuintavelApi;
  }
}
