// View pieces shared by the panels.
import { useId, type ReactNode } from "react";
import { cn, Toggle } from "../../ra-dad";
import { deskColor } from "../logic/share";
import { StatusDot } from "../ui/controls";

export function Panel({ title, aside, children }: { title: string; aside?: ReactNode; children: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className="rounded-2xl border border-neutral-800 p-4">
      <div className="mb-3 flex h-6 items-center justify-between gap-2">
        <h2 id={id} className="text-sm font-medium text-neutral-100">
          {title}
        </h2>
        {aside}
      </div>
      {children}
    </section>
  );
}

/** The host's answer to a panel's last call, when it refused it. */
export function Refusal({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" className="mt-1 text-[13px] leading-5 text-red-300">
      {text}
    </p>
  );
}

export function StatusHeading({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="min-w-0 max-w-full">
      <div className="truncate text-lg leading-6 font-semibold text-neutral-100 tabular-nums" data-part="title">
        {title}
      </div>
      <div className="mt-1 flex items-center gap-2 text-[13px] leading-5 text-neutral-400" data-part="status">
        {children}
      </div>
    </div>
  );
}

export function ColorSwatch({ color, flat, dim, className }: { color: number; flat?: boolean; dim?: boolean; className?: string }) {
  return (
    <span
      aria-hidden="true"
      data-color={dim ? "dim" : color}
      className={cn(
        "inline-block h-4 w-1.5 shrink-0 rounded-full transition-colors duration-100",
        flat && "h-1 w-full",
        dim ? "bg-neutral-700" : deskColor(color),
        className,
      )}
    />
  );
}

export function TileGrid({ children }: { children: ReactNode }) {
  return <div className="grid grid-cols-8 gap-1.5">{children}</div>;
}

export interface ShareTileProps {
  numberText: string;
  name: string;
  color: number;
  pressed: boolean;
  onChange: (pressed: boolean) => void;
  badge?: string;
  inUse?: boolean;
  wide?: boolean;
}

export function ShareTile({ numberText, name, color, pressed, onChange, badge, inUse, wide }: ShareTileProps) {
  return (
    <Toggle
      pressed={pressed}
      onPressedChange={onChange}
      aria-label={`${name} (${numberText})${inUse ? ", in use" : ""}`}
      className={cn(
        "flex h-13 min-w-min flex-col justify-between rounded-lg px-2 py-1.5 text-left",
        "bg-neutral-900 text-neutral-400 hover:bg-neutral-800",
        "data-pressed:bg-neutral-100 data-pressed:text-neutral-950 data-pressed:hover:bg-white",
        "transition-colors duration-100 ease-[cubic-bezier(0.4,0,0.2,1)]",
        wide && "col-span-2",
      )}
    >
      <span className="flex items-center gap-1.5">
        <ColorSwatch color={color} className="h-3 w-1" />
        <span className="text-xs font-medium tabular-nums">{numberText}</span>
        {badge && <span className="text-[11px] opacity-60">{badge}</span>}
        {inUse && <StatusDot tone="ok" className="ml-auto" />}
      </span>
      {/* Its own width does not count towards the tile's, so a long name is cut, not widening the tile. */}
      <span className="truncate text-[13px] font-medium contain-inline-size">{name}</span>
    </Toggle>
  );
}
