import { useLoadedState, useRefusal } from "../../core/api";
import { FieldDescription, FieldLabel, FieldRoot, SwitchRoot, SwitchThumb } from "../../ra-dad";
import { Panel, Refusal } from "./parts";

export function ThisMacPanel() {
  const openAtLogin = useLoadedState((s) => s.openAtLogin);
  // A failed change of the login item is reported only in the answer to the press, never in the state.
  const [failure, run] = useRefusal();
  const change = (on: boolean) => void run((api) => api.setOpenAtLogin(on));
  return (
    <Panel title="This Mac">
      <FieldRoot className="relative flex items-start gap-4">
        <div className="min-w-0 flex-1">
          <FieldLabel className="cursor-pointer text-sm text-neutral-100">Open at login</FieldLabel>
          <FieldDescription className="mt-0.5 text-[13px] leading-5 text-neutral-400">
            Starts in the menu bar, without a window, and reconnects to the desk and the room.
          </FieldDescription>
          <Refusal text={failure} />
        </div>
        <SwitchRoot
          checked={openAtLogin}
          onCheckedChange={change}
          className={
            "inline-flex h-5 w-9 shrink-0 items-center rounded-full bg-neutral-700 p-0.5 " +
            "transition-colors duration-150 ease-[cubic-bezier(0.4,0,0.2,1)] data-checked:bg-green-500 " +
            "focus-visible:ring-2 focus-visible:ring-neutral-400"
          }
        >
          <SwitchThumb
            className={
              "block size-4 rounded-full bg-white shadow transition-transform duration-150 " +
              "ease-[cubic-bezier(0.4,0,0.2,1)] data-checked:translate-x-4"
            }
          />
        </SwitchRoot>
      </FieldRoot>
    </Panel>
  );
}
