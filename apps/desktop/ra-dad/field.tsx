import {
  createContext, useContext, useLayoutEffect, useRef, useState,
  type FocusEvent, type HTMLAttributes, type LabelHTMLAttributes,
} from "react";
import { flag, mergeProps, useFieldsetDisabled, useKitId } from "./props";

interface FieldContext {
  id: string;
  controlId?: string;
  focused: boolean;
  disabled: boolean;
}

const Ctx = createContext<FieldContext | null>(null);

/** What counts as the field's form control. */
export const FIELD_CONTROLS =
  'input, select, textarea, [role="checkbox"], [role="switch"], [role="radio"], [role="combobox"], ' +
  '[role="slider"], [role="spinbutton"], [role="textbox"], [role="listbox"]';

export interface FieldRootProps extends HTMLAttributes<HTMLDivElement> {
  disabled?: boolean;
}

/** The field: wires its first form control to its label and description. */
export function FieldRoot({ disabled, children, ...page }: FieldRootProps) {
  const id = useKitId();
  const ref = useRef<HTMLDivElement>(null);
  const inDisabledSet = useFieldsetDisabled(ref);
  const off = !!disabled || inDisabledSet;
  const [controlId, setControlId] = useState<string | undefined>(undefined);
  const [focused, setFocused] = useState(false);

  useLayoutEffect(() => {
    const root = ref.current;
    const control = root?.querySelector<HTMLElement>(FIELD_CONTROLS) ?? null;
    if (!root || !control) {
      if (controlId !== undefined) setControlId(undefined);
      return;
    }
    if (!control.id) control.id = `${id}-control`;
    if (root.querySelector(`#${id}-label`)) control.setAttribute("aria-labelledby", `${id}-label`);
    if (root.querySelector(`#${id}-description`)) control.setAttribute("aria-describedby", `${id}-description`);
    if (control.id !== controlId) setControlId(control.id);
  });

  const kit = {
    ref,
    "data-slot": "field",
    "data-focused": flag(focused),
    "data-disabled": flag(off),
    onFocus: () => setFocused(true),
    onBlur: (e: FocusEvent<HTMLDivElement>) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
    },
  };
  return (
    <Ctx.Provider value={{ id, controlId, focused, disabled: off }}>
      <div {...mergeProps<HTMLAttributes<HTMLDivElement>>(page, kit)}>{children}</div>
    </Ctx.Provider>
  );
}

function useField(part: string): FieldContext {
  const ctx = useContext(Ctx);
  if (!ctx) throw new Error(`ra-dad: ${part} must stand inside a field`);
  return ctx;
}

export function FieldLabel(page: LabelHTMLAttributes<HTMLLabelElement>) {
  const f = useField("field label");
  const kit = {
    id: `${f.id}-label`,
    htmlFor: f.controlId,
    "data-slot": "field-label",
    "data-focused": flag(f.focused),
    "data-disabled": flag(f.disabled),
  };
  return <label {...mergeProps<LabelHTMLAttributes<HTMLLabelElement>>(page, kit)} />;
}

export function FieldDescription(page: HTMLAttributes<HTMLParagraphElement>) {
  const f = useField("field description");
  const kit = {
    id: `${f.id}-description`,
    "data-slot": "field-description",
    "data-focused": flag(f.focused),
    "data-disabled": flag(f.disabled),
  };
  return <p {...mergeProps<HTMLAttributes<HTMLParagraphElement>>(page, kit)} />;
}

/** The enclosing field's disabled flag, for controls inside it. */
export function useFieldDisabled(): boolean {
  return useContext(Ctx)?.disabled ?? false;
}
