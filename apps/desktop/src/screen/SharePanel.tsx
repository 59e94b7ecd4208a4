import { send, useLoadedState } from "../../core/api";
import type { HostConfig } from "../logic/types";
import {
  allStrips, busesAside, busTiles, namedStrips, STRIP_GROUPS, stripTiles, toggleBuses, toggleStrips,
  withBuses, withStrips, sortStrips,
} from "../logic/share";
import { Button } from "../ui/controls";
import { Panel, ShareTile, TileGrid } from "./parts";

const sendConfig = (config: HostConfig) => send((api) => api.setConfig(config));

export function SharePanel() {
  const inventory = useLoadedState((s) => s.host.inventory);
  const config = useLoadedState((s) => s.host.config);
  const watching = useLoadedState((s) => s.host.relay.watching);

  if (!inventory) {
    return (
      <div className="min-h-0 overflow-y-scroll scrollbar-slim pb-3">
        <Panel title="Share">
          <div className="flex h-40 items-center justify-center text-center text-sm text-neutral-500">
            Connect a desk to choose which mixes and channels musicians can see.
          </div>
        </Panel>
      </div>
    );
  }

  const named = namedStrips(inventory);
  return (
    <div className="flex min-h-0 flex-col gap-3 overflow-y-scroll scrollbar-slim pb-3">
      <Panel
        title="Mixes musicians can pick"
        aside={<span className="text-[13px] text-neutral-400 tabular-nums">{busesAside(config, inventory)}</span>}
      >
        <TileGrid>
          {busTiles(inventory, config, watching).map((t) => (
            <ShareTile
              key={t.ids.join("+")}
              {...t}
              onChange={(pressed) => sendConfig(withBuses(config, toggleBuses(config.buses, t.ids, pressed)))}
            />
          ))}
        </TileGrid>
        <p className="mt-2.5 text-xs text-neutral-500">
          Anyone in the room can open any mix you offer here. Leave out buses used for effects or subgroups.
        </p>
      </Panel>
      <Panel
        title="Channels musicians see"
        aside={
          <div className="flex gap-1.5">
            <Button size="sm" disabled={named.length === 0} onClick={() => sendConfig(withStrips(config, sortStrips(named)))}>
              Named
            </Button>
            <Button size="sm" onClick={() => sendConfig(withStrips(config, allStrips(inventory)))}>
              All
            </Button>
            <Button size="sm" onClick={() => sendConfig(withStrips(config, []))}>
              None
            </Button>
          </div>
        }
      >
        <div className="flex flex-col gap-3">
          {STRIP_GROUPS.map((g) => (
            <div key={g.kind}>
              <h3 className="mb-1.5 text-[13px] text-neutral-400">{g.title}</h3>
              <TileGrid>
                {stripTiles(inventory, config, g.kind).map((t) => (
                  <ShareTile
                    key={t.ids.join("+")}
                    {...t}
                    onChange={(pressed) => sendConfig(withStrips(config, toggleStrips(config.strips, t.ids, pressed)))}
                  />
                ))}
              </TileGrid>
            </div>
          ))}
        </div>
      </Panel>
    </div>
  );
}
