import { useLoadedState } from "../../core/api";
import { isServing } from "../logic/text";
import { Callout, StatusDot } from "../ui/controls";
import { DeskPanel } from "./DeskPanel";
import { RoomPanel } from "./RoomPanel";
import { SharePanel } from "./SharePanel";
import { ThisMacPanel } from "./ThisMacPanel";
import { UpdateBanner } from "./UpdateBanner";

export function HostScreen() {
  const version = useLoadedState((s) => s.version);
  const serving = useLoadedState(isServing);
  const error = useLoadedState((s) => s.error);
  const notices = useLoadedState((s) => s.notices);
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
      {error && (
        <div role="alert" className="mx-3 mb-3">
          <Callout tone="bad">{error}</Callout>
        </div>
      )}
      {notices.map((notice) => (
        <div key={notice} className="mx-3 mb-3" data-part="notice">
          <Callout tone="warn">{notice}</Callout>
        </div>
      ))}
      <div className="grid min-h-0 flex-1 grid-cols-[340px_minmax(0,1fr)] gap-3 px-3">
        <div className="flex min-h-0 flex-col gap-3 overflow-y-auto scrollbar-none pb-3">
          <DeskPanel />
          <RoomPanel />
          <ThisMacPanel />
        </div>
        <SharePanel />
      </div>
    </div>
  );
}
