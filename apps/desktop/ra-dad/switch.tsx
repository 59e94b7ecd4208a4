import {
  createContext, useContext, useEffect, useRef, useState,
  type ButtonHTMLAttributes, type HTMLAttributes, type KeyboardEvent, type CSSProperties,
} from "react";
import { useFieldDisabled } from "./field";
import { flag, mergeProps, useFieldsetDisabled, useKitId } from "./props";

interface SwitchFlags {
  on: boolean;
  disabled: boolean;
  readOnly: boolean;
  required: boolean;
}

const Ctx = createContext<SwitchFlags>({ on: false, disabled: false, readOnly: false, required: false });

export interface SwitchRootProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "value"> {
  /** With a value given, the switch shows that value only. */
  checked?: boolean;
  defaultChecked?: boolean;
  onCheckedChange?: (checked: boolean) => void;
  readOnly?: boolean;
  required?: boolean;
  name?: string;
  value?: string;
  form?: string;
}

const visuallyHidden: CSSProperties = {
  position: "absolute", width: 1, height: 1, margin: -1, padding: 0, border: 0,
  overflow: "hidden", clip: "rect(0 0 0 0)", clipPath: "inset(50%)", whiteSpace: "nowrap",
  opacity: 0, pointerEvents: "none",
};

function flagsOf(f: SwitchFlags) {
  return {
    "data-checked": flag(f.on),
    "data-unchecked": flag(!f.on),
    "data-disabled": flag(f.disabled),
    "data-readonly": flag(f.readOnly),
    "data-required": flag(f.required),
  };
}

export function SwitchRoot({
  checked, defaultChecked, onCheckedChange, disabled, readOnly, required, name, value = "on", form,
  children, ...page
}: SwitchRootProps) {
  useKitId();
  const button = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLInputElement>(null);
  const inDisabledSet = useFieldsetDisabled(button);
  const inDisabledField = useFieldDisabled();
  const off = !!disabled || inDisabledSet || inDisabledField;
  const initial = useRef(checked ?? !!defaultChecked);
  const [own, setOwn] = useState(!!defaultChecked);
  const on = checked ?? own;
  const flags: SwitchFlags = { on, disabled: off, readOnly: !!readOnly, required: !!required };

  const set = (next: boolean) => {
    if (checked === undefined) setOwn(next);
    onCheckedChange?.(next);
    const el = box.current;
    if (el) {
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
    }
  };

  // A form reset puts the switch back to its initial value.
  useEffect(() => {
    const owner = button.current?.form;
    if (!owner) return;
    const reset = () => {
      if (on !== initial.current) set(initial.current);
    };
    owner.addEventListener("reset", reset);
    return () => owner.removeEventListener("reset", reset);
  });

  const kit = {
    ref: button,
    type: "button",
    role: "switch",
    "data-slot": "switch",
    "aria-checked": on ? "true" : "false",
    "aria-disabled": off ? "true" : undefined,
    "aria-readonly": readOnly ? "true" : undefined,
    "aria-required": required ? "true" : undefined,
    disabled: off || undefined,
    ...flagsOf(flags),
    onClick: () => {
      if (off || readOnly) return;
      set(!on);
    },
    onKeyDown: (e: KeyboardEvent<HTMLButtonElement>) => {
      if (e.key !== "Enter") return;
      // Enter never toggles; it submits the enclosing form, if any.
      e.preventDefault();
      e.currentTarget.form?.requestSubmit();
    },
  };
  return (
    <Ctx.Provider value={flags}>
      <button {...mergeProps<ButtonHTMLAttributes<HTMLButtonElement>>(page, kit)}>{children}</button>
      <input
        ref={box}
        type="checkbox"
        aria-hidden="true"
        tabIndex={-1}
        name={name}
        value={value}
        form={form}
        checked={on}
        style={visuallyHidden}
        onChange={() => {}}
        onClick={(e) => {
          e.preventDefault();
          button.current?.click();
        }}
      />
    </Ctx.Provider>
  );
}

export function SwitchThumb(page: HTMLAttributes<HTMLSpanElement>) {
  const f = useContext(Ctx);
  const kit = { "data-slot": "switch-thumb", ...flagsOf(f) };
  return <span {...mergeProps<HTMLAttributes<HTMLSpanElement>>(page, kit)} />;
}
