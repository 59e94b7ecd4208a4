import { useState } from "react";
import { hostApi, useLoadedState } from "../../core/api";
import { updateDetail, updateLead } from "../logic/text";
import { Button } from "../ui/controls";

export function UpdateBanner() {
  const update = useLoadedState((s) => s.update);
  const clients = useLoadedState((s) => s.host.relay.clients);
  const [restarting, setRestarting] = useState(false);
  if (update.status !== "ready" || !update.version) return null;

  const restart = () => {
    setRestarting(true);
    try {
      hostApi().installUpdate().catch(() => setRestarting(false));
    } catch (err) {
      setRestarting(false);
      throw err;
    }
  };

  return (
    <div
      role="status"
      className="mx-3 mb-3 flex items-center gap-3 rounded-lg border border-neutral-800 bg-neutral-900 py-2 pr-2 pl-3 text-[13px] leading-5"
    >
      <p className="min-w-0 flex-1 text-neutral-300">
        <span className="font-medium text-neutral-100">{updateLead(update.version)}</span>
        {updateDetail(clients)}
      </p>
      <Button size="sm" variant="primary" disabled={restarting} onClick={restart}>
        {restarting ? "Restarting\u2026" : "Restart to update"}
      </Button>
    </div>
  );
}
