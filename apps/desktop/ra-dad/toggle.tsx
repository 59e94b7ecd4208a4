import { useRef, useState, type ButtonHTMLAttributes } from "react";
import { flag, mergeProps, useFieldsetDisabled, useKitId } from "./props";

export interface ToggleProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  /** With a value given, the toggle shows that value only. */
  pressed?: boolean;
  defaultPressed?: boolean;
  onPressedChange?: (pressed: boolean) => void;
}

export function Toggle({ pressed, defaultPressed, onPressedChange, disabled, ...page }: ToggleProps) {
  useKitId();
  const ref = useRef<HTMLButtonElement>(null);
  const inDisabledSet = useFieldsetDisabled(ref);
  const off = !!disabled || inDisabledSet;
  const [own, setOwn] = useState(!!defaultPressed);
  const on = pressed ?? own;
  const kit = {
    ref,
    type: "button",
    "data-slot": "toggle",
    disabled: off || undefined,
    "aria-pressed": on ? "true" : "false",
    "data-pressed": flag(on),
    "data-disabled": flag(off),
    onClick: () => {
      if (off) return;
      if (pressed === undefined) setOwn(!on);
      onPressedChange?.(!on);
    },
  };
  return <button {...mergeProps<ButtonHTMLAttributes<HTMLButtonElement>>(page, kit)} />;
}
