import { useLoadedState } from "../../core/api";
import { isServing } from "../logic/text";
import { Callout, StatusDot } from "../ui/controls";
import { DeskPanel } from "./DeskPanel";
import { RoomPanel } from "./RoomPanel";
import { SharePanel } from "./SharePanel";
import { ThisMacPanel } from "./ThisMacPanel";
import { UpdateBanner } from "./UpdateBanner";

// Conditions that last, shown beside the error line while the host lists them.
const NO_NOTICES: string[] = [];

export function HostScreen() {
  const version = useLoadedState((s) => s.version);
  const serving = useLoadedState(isServing);
  const error = useLoadedState((s) => s.error);
  const notices = useLoadedState((s) => s.notices ?? NO_NOTICES);
  return (
    <div className="flex h-screen flex-col bg-neutral-950">
      <header className="drag flex h-12 shrink-0 items-center gap-2.5 pr-4 pl-24">
        <span className="text-[15px] font-semibold text-neutral-100">velmor</span>
        <span className="text-sm text-neutral-500">Host</span>
        <span className="text-xs text-neutral-600 tabular-nums">{version}</span>
        <span className="ml-auto flex items-center gap-2 text-sm text-neutral-400" data-part="serving">
          <StatusDot tone={serving ? "ok" : "warn"} />
          {serving ? "Serving" : "Not serving"}
        </span>
      </header>
      <UpdateBanner />
      {(error || notices.length > 0) && (
        <div className="mx-3 mb-3 flex flex-col gap-2">
          {error && (
            <div role="alert">
              <Callout tone="bad">{error}</Callout>
            </div>
          )}
          {notices.map((notice, i) => (
            <div key={i} data-part="notice">
              <Callout tone="warn">{notice}</Callout>
            </div>
          ))}
        </div>
      )}
      {/* Each column scrolls by itself, its scroll bar drawn in a 10 px gutter at its right: the
          left one is 340 px of panels and its gutter, and the gutters stand in the gaps. */}
      <div className="grid min-h-0 flex-1 grid-cols-[350px_minmax(0,1fr)] gap-0.5 pr-0.5 pl-3">
        <div className="flex min-h-0 flex-col gap-3 overflow-y-scroll scrollbar-slim pb-3">
          <DeskPanel />
          <RoomPanel />
          <ThisMacPanel />
        </div>
        <SharePanel />
      </div>
    </div>
  );
}
