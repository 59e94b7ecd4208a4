import type { ChangeEvent, InputHTMLAttributes } from "react";
import { flag, mergeProps, useKitId } from "./props";

export interface InputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "value"> {
  value: string;
  /** Called with the new text on every keystroke; the view owns the value. */
  onValueChange?: (value: string) => void;
}

export function Input({ value, onValueChange, disabled, readOnly, required, ...page }: InputProps) {
  useKitId();
  const kit = {
    "data-slot": "input",
    value,
    disabled: disabled || undefined,
    readOnly: readOnly || undefined,
    required: required || undefined,
    "data-filled": flag(value !== ""),
    "data-disabled": flag(disabled),
    "data-readonly": flag(readOnly),
    "data-required": flag(required),
    onChange: (e: ChangeEvent<HTMLInputElement>) => onValueChange?.(e.target.value),
  };
  return <input {...mergeProps<InputHTMLAttributes<HTMLInputElement>>(page, kit)} />;
}
