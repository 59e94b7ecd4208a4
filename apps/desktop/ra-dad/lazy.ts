// The announcer is a module of its own, loaded on first need.
export const loadAnnouncer = () => import("./announce");

export function announce(message: string, options?: import("./announce").AnnounceOptions): Promise<void> {
  return loadAnnouncer().then((m) => m.announce(message, options));
}
