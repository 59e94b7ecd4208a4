// The page's styled controls, on top of the ra-dad kit.
import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { Button as KitButton, cn, type ButtonProps as KitButtonProps } from "../../ra-dad";

export type Variant = "solid" | "primary" | "ghost" | "danger";
export type Size = "md" | "sm";

const base =
  "inline-flex shrink-0 items-center justify-center gap-2 rounded-lg text-sm font-medium " +
  "transition-colors duration-100 data-disabled:pointer-events-none data-disabled:opacity-40";

const variants: Record<Variant, string> = {
  solid: "bg-neutral-800 text-neutral-100 hover:bg-neutral-700 active:bg-neutral-700",
  primary: "bg-neutral-100 text-neutral-950 hover:bg-white active:bg-neutral-300",
  ghost: "bg-transparent text-neutral-300 hover:bg-neutral-800 hover:text-neutral-100 active:bg-neutral-800",
  danger: "bg-red-500 text-white hover:bg-red-400 active:bg-red-600",
};

const sizes: Record<Size, string> = {
  md: "h-11 px-4",
  sm: "h-8 px-3 text-[13px]",
};

export interface ButtonProps extends KitButtonProps {
  variant?: Variant;
  size?: Size;
}

export function Button({ variant = "solid", size = "md", className, ...rest }: ButtonProps) {
  return <KitButton {...rest} className={cn(base, variants[variant], sizes[size], className)} />;
}

export interface IconButtonProps extends Omit<KitButtonProps, "children"> {
  label: string;
  variant?: Variant;
  size?: number;
  children: ReactNode;
}

export function IconButton({ label, variant = "ghost", size = 44, className, style, ...rest }: IconButtonProps) {
  return (
    <KitButton
      {...rest}
      aria-label={label}
      title={label}
      style={{ width: size, height: size, ...style }}
      className={cn(base, variants[variant], className)}
    />
  );
}

export function Callout({ tone, children }: { tone: "warn" | "bad"; children: ReactNode }) {
  return (
    <p
      role="status"
      className={cn(
        "rounded-lg border px-3 py-2 text-[13px] leading-5",
        tone === "warn" && "border-amber-400/30 bg-amber-400/10 text-amber-200",
        tone === "bad" && "border-red-500/40 bg-red-500/10 text-red-200",
      )}
    >
      {children}
    </p>
  );
}

export type Tone = "ok" | "warn" | "bad" | "off";

const dotTones: Record<Tone, string> = {
  ok: "bg-green-500",
  warn: "bg-amber-400 animate-pulse",
  bad: "bg-red-500",
  off: "bg-neutral-700",
};

export function StatusDot({ tone, className }: { tone: Tone; className?: string }) {
  return (
    <span
      aria-hidden="true"
      data-tone={tone}
      className={cn("inline-block size-2 shrink-0 rounded-full", dotTones[tone], className)}
    />
  );
}

export function Spinner({ label, className }: { label: string; className?: string }) {
  return (
    <div
      role="status"
      aria-label={label}
      className={cn(
        "size-14 shrink-0 animate-spin rounded-full border-2 border-neutral-800 border-t-neutral-500",
        "motion-reduce:[animation-duration:1.5s]",
        className,
      )}
    />
  );
}

export function Icon({ glyph: Glyph, size = 18, className }: { glyph: LucideIcon; size?: number; className?: string }) {
  return <Glyph aria-hidden="true" size={size} strokeWidth={1.5} className={cn("shrink-0", className)} />;
}

export const inputClass =
  "h-11 w-full min-w-0 rounded-lg border border-neutral-800 bg-neutral-950 px-3 text-base " +
  "text-neutral-100 outline-none placeholder:text-[13px] placeholder:text-neutral-600 focus-visible:border-neutral-500 " +
  "aria-invalid:border-red-400 data-invalid:border-red-400";
