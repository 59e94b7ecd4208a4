import { Plug, Search } from "lucide-react";
import { useState } from "react";
import { hostStore, send, useLoadedState } from "../../core/api";
import { Input, cn } from "../../ra-dad";
import { deskStatusText, deskTitle } from "../logic/text";
import { Button, Icon, Spinner, StatusDot, inputClass } from "../ui/controls";
import { Panel, StatusHeading } from "./parts";

export function DeskPanel() {
  const desk = useLoadedState((s) => s.host.desk);
  const testDesk = useLoadedState((s) => s.testDesk);
  const discovering = useLoadedState((s) => s.discovering);
  const desks = useLoadedState((s) => s.desks);
  const [address, setAddress] = useState(() => hostStore.get()?.deskHost ?? "");

  const active = desk.status !== "closed";
  const booting = testDesk && desk.status === "connecting";
  const online = desk.status === "online";

  return (
    <Panel title="Desk">
      <div className="mb-3">
        <StatusHeading title={deskTitle(desk)}>
          {booting ? (
            <Spinner label="Booting up test mixer" className="size-3 border-[1.5px] border-neutral-700 border-t-amber-300" />
          ) : (
            <StatusDot tone={online ? "ok" : active ? "warn" : "off"} />
          )}
          <span className="truncate">{booting ? "Booting up test mixer" : deskStatusText(desk.status)}</span>
          {testDesk ? (
            <span className="ml-auto shrink-0 text-amber-300">Test mode</span>
          ) : desk.info ? (
            <span className="ml-auto shrink-0 tabular-nums">{desk.host}</span>
          ) : null}
        </StatusHeading>
      </div>
      {testDesk && (
        <p className="mb-3 text-[13px] leading-5 text-neutral-400">
          A pretend desk inside this app. Musicians can join and move its faders; nothing reaches a real desk.
        </p>
      )}
      {active ? (
        <Button className="w-full" onClick={() => send((api) => api.disconnectDesk())}>
          {testDesk ? "Leave test mode" : "Disconnect"}
        </Button>
      ) : (
        <>
          <form
            className="flex gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              if (address.trim() !== "") send((api) => api.connectDesk(address));
            }}
          >
            <Input
              aria-label="Desk address"
              placeholder="192.168.1.50"
              spellCheck={false}
              className={cn(inputClass, "tabular-nums")}
              value={address}
              onValueChange={setAddress}
            />
            <Button type="submit" variant="primary" disabled={address.trim() === ""}>
              <Icon glyph={Plug} />
              Connect
            </Button>
          </form>
          <Button
            className="mt-2 w-full"
            disabled={discovering}
            onClick={() => send((api) => api.discover())}
          >
            <Icon glyph={Search} />
            {discovering ? "Searching" : "Find desks on this network"}
          </Button>
          {desks.length > 0 && (
            <div className="mt-2 flex flex-col gap-1.5">
              {desks.map((d, i) => (
                <Button
                  key={`${d.ip}-${i}`}
                  className="w-full justify-between"
                  onClick={() => {
                    setAddress(d.ip);
                    send((api) => api.connectDesk(d.ip));
                  }}
                >
                  <span className="truncate">{`${d.model} ${d.name}`}</span>
                  <span className="font-normal text-neutral-400 tabular-nums">{d.ip}</span>
                </Button>
              ))}
            </div>
          )}
          <Button
            variant="ghost"
            size="sm"
            className="mt-2 w-full text-neutral-400"
            onClick={() => send((api) => api.connectTestDesk())}
          >
            No desk here? Try test mode
          </Button>
        </>
      )}
    </Panel>
  );
}
