// ra-dad: the page's own headless component kit. Behaviour, state attributes and accessibility
// wiring without any look: every rendered element carries "data-slot", state flags are
// empty-valued "data-*" attributes, and each instance has an "ra-dad-…" id.
export { cn } from "./cn";
export { Button, type ButtonProps } from "./button";
export { Input, type InputProps } from "./input";
export { Toggle, type ToggleProps } from "./toggle";
export { FieldRoot, FieldLabel, FieldDescription, type FieldRootProps } from "./field";
export { SwitchRoot, SwitchThumb, type SwitchRootProps } from "./switch";
export { announce } from "./lazy";
export { mergeProps } from "./props";
