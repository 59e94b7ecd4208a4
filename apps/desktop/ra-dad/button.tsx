import { useEffect, useRef, useState, type ButtonHTMLAttributes, type MouseEvent } from "react";
import { flag, mergeProps, useFieldsetDisabled, useKitId } from "./props";
import { loadAnnouncer } from "./lazy";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "onClick"> {
  /** The press handler; a returned promise keeps the button pending until it settles. */
  onClick?: (event: MouseEvent<HTMLButtonElement>) => unknown;
  /** Announced politely once a press has been pending for 1000 ms. */
  pendingText?: string;
}

const isThenable = (v: unknown): v is PromiseLike<unknown> =>
  !!v && typeof (v as PromiseLike<unknown>).then === "function";

export function Button({ onClick, pendingText = "Loading", disabled, type, ...page }: ButtonProps) {
  useKitId();
  const ref = useRef<HTMLButtonElement>(null);
  const inDisabledSet = useFieldsetDisabled(ref);
  const off = !!disabled || inDisabledSet;
  const [pending, setPending] = useState(false);
  const [, setError] = useState<unknown>(undefined);

  useEffect(() => {
    if (!pending) return;
    const timer = setTimeout(() => {
      loadAnnouncer().then((m) => m.announce(pendingText, { priority: "polite" }));
    }, 1000);
    return () => clearTimeout(timer);
  }, [pending, pendingText]);

  const press = (event: MouseEvent<HTMLButtonElement>) => {
    if (off || pending) {
      event.preventDefault();
      return;
    }
    const result = onClick?.(event);
    if (isThenable(result)) {
      setPending(true);
      setError(undefined);
      Promise.resolve(result).then(
        () => setPending(false),
        (err) => {
          setError(err);
          setPending(false);
        },
      );
    }
  };

  const kit = {
    ref,
    type: type ?? "button",
    "data-slot": "button",
    disabled: off || undefined,
    "data-disabled": flag(off),
    "aria-disabled": pending ? "true" : undefined,
    "aria-busy": pending ? "true" : undefined,
    "data-pending": flag(pending),
    onClick: press,
  };
  return <button {...mergeProps<ButtonHTMLAttributes<HTMLButtonElement>>(page, kit)} />;
}
