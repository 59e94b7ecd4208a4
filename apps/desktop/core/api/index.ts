// The page's side of the window API: the one object the host's bridge installs, the store that
// holds the last HostState the host sent, and the hook views read it through.
import { useCallback, useRef, useState, useSyncExternalStore } from "react";
import type { HostState, QuintavelApi } from "./types";

export type * from "./types";

export const MISSING_API = "This window must be opened by the velmor host app.";

/** The bridge's API object, looked up at the moment a control needs it. */
export function hostApi(): QuintavelApi {
  const api = typeof window === "undefined" ? undefined : window.quintavel;
  if (!api) throw new Error(MISSING_API);
  return api;
}

/**
 * Calls one host function. Gives the rejection's text, or null on success. Most failures come
 * back as the next state, so most callers leave the result alone; a few are answered only here.
 */
export function send(call: (api: QuintavelApi) => Promise<unknown>): Promise<string | null> {
  return call(hostApi()).then(
    () => null,
    (e: unknown) => (e instanceof Error ? e.message : String(e)),
  );
}

/**
 * For a control whose calls the host may refuse in its answer alone: the refusal of the last call
 * made through `run`, cleared as the next call starts. `run` resolves to true when its own call
 * succeeded, whether or not a later one was made meanwhile.
 */
export function useRefusal(): [string | null, (call: (api: QuintavelApi) => Promise<unknown>) => Promise<boolean>] {
  const [refusal, setRefusal] = useState<string | null>(null);
  const last = useRef(0);
  const run = useCallback((call: (api: QuintavelApi) => Promise<unknown>) => {
    const mine = ++last.current;
    setRefusal(null);
    return send(call).then((text) => {
      if (mine === last.current) setRefusal(text);
      return text === null;
    });
  }, []);
  return [refusal, run];
}

type Listener = () => void;

export interface Store<T> {
  get(): T;
  set(value: T): void;
  subscribe(listener: Listener): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<Listener>();
  return {
    get: () => value,
    set(next) {
      value = next;
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The last HostState that arrived, whole; null until the first one. */
export const hostStore: Store<HostState | null> = createStore<HostState | null>(null);

let connected = false;

/**
 * Connects the store to the host once per document: the current state, then every "state" event.
 *
 * The newest state wins. The host sends an event after every change, so each state it reaches
 * arrives as an event in the end; the get_state answer only fills the time before the first
 * one. An answer that comes after an event may be older than it (the answer takes one hop more
 * in the shell) and is dropped: whatever newer it could hold comes as a later event.
 */
export function connectHostStore(): void {
  if (connected || typeof window === "undefined" || !window.quintavel) return;
  connected = true;
  const api = window.quintavel;
  let eventCame = false;
  // A failed get_state leaves the store as it is until the first event.
  api.getState().then((state) => {
    if (!eventCame) hostStore.set(state);
  }, () => {});
  api.onState((state) => {
    eventCame = true;
    hostStore.set(state);
  });
}

/** The selector's result for the current state; renders again when it changes by identity. */
export function useHostState<T>(selector: (state: HostState | null) => T): T {
  const snapshot = () => selector(hostStore.get());
  return useSyncExternalStore(hostStore.subscribe, snapshot, snapshot);
}

/** For views shown only once a state is there. */
export function useLoadedState<T>(selector: (state: HostState) => T): T {
  return useHostState((s) => selector(s as HostState));
}
