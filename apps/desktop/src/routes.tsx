// The one route's module: the page's views, store and controls.
import { useEffect } from "react";
import { connectHostStore, useHostState } from "../core/api";
import { HostScreen } from "./screen/HostScreen";

/** The view of the one route: empty and dark until the first state, then the screen. */
export function HostPage() {
  useEffect(() => connectHostStore(), []);
  const loaded = useHostState((s) => s !== null);
  if (!loaded) return <div className="min-h-screen bg-neutral-950" />;
  return <HostScreen />;
}

export const component = HostPage;
