import { Check, Copy, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { send, useLoadedState, useRefusal, type QuintavelApi } from "../../core/api";
import { Input } from "../../ra-dad";
import { formatRoomId, inUseText, NO_ROOM_ID, roomStatusText } from "../logic/text";
import { Button, Icon, IconButton, StatusDot, inputClass } from "../ui/controls";
import { Panel, Refusal, StatusHeading } from "./parts";
import { useQrSvg } from "./qr";

export function RoomPanel() {
  const room = useLoadedState((s) => s.room);
  // While a new room is being made there is no room; the fields show what it will get.
  const pending = useLoadedState((s) => s.pendingRoom);
  const fields = room ?? pending;
  const relay = useLoadedState((s) => s.host.relay);
  const error = useLoadedState((s) => s.error);
  const inventory = useLoadedState((s) => s.host.inventory);
  const svg = useQrSvg(room?.joinUrl);
  const [copied, copyFailure, copy] = useCopyLink(room?.joinUrl ?? null);
  const [armed, setArmed] = useState(false);

  useEffect(() => {
    if (!armed) return;
    const timer = setTimeout(() => setArmed(false), 4000);
    return () => clearTimeout(timer);
  }, [armed]);

  const newLink = () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setArmed(false);
    send((api) => api.newRoom());
  };

  return (
    <Panel
      title="Room"
      aside={<span className="text-[13px] text-neutral-400 tabular-nums">{`${relay.clients} connected`}</span>}
    >
      <div className="flex gap-3">
        <div
          role="img"
          aria-label="QR code for the join link"
          data-drawn={svg ? "" : undefined}
          className="size-28 shrink-0 rounded-lg bg-white p-2 [&>svg]:block [&>svg]:size-full"
          dangerouslySetInnerHTML={{ __html: svg ?? "" }}
        />
        <div className="flex min-w-0 flex-1 flex-col items-start justify-between gap-2">
          <StatusHeading title={room ? formatRoomId(room.roomId) : NO_ROOM_ID}>
            {/* The status wraps rather than being cut; the dot stays by its first line. */}
            <span className="flex h-5 shrink-0 items-center self-start">
              <StatusDot tone={relay.status === "online" ? "ok" : "warn"} />
            </span>
            <span className="min-w-0 text-balance">{roomStatusText(relay.status, error)}</span>
          </StatusHeading>
          <Button disabled={!room} onClick={copy}>
            <Icon glyph={copied ? Check : Copy} />
            {copied ? "Copied" : "Copy link"}
          </Button>
        </div>
      </div>
      <div
        className="mt-2 h-4 truncate text-xs text-neutral-500 select-text"
        style={{ fontVariantLigatures: "no-contextual" }}
        data-part="join-url"
      >
        {room?.joinUrl ?? ""}
      </div>
      <Refusal text={copyFailure} />
      <div className="mt-3 flex flex-col gap-3">
        <SaveField
          label="Password"
          value={fields?.password ?? ""}
          // A password set but unreadable under this run's key may still be asked by the relay.
          placeholder={fields?.passwordUnreadable ? "Set, cannot be shown: set it again" : "None: the link alone lets people in"}
          save={(api, text) => api.setPassword(text === "" ? null : text)}
        />
        <SaveField
          label="Name"
          value={fields?.name ?? ""}
          placeholder="e.g. St Mark's, Sunday"
          save={(api, text) => api.setRoomName(text)}
        />
      </div>
      <p className="mt-2 text-xs text-neutral-500">
        Changing the password signs everyone out. They join again with the new one.
      </p>
      <div className="mt-3 flex items-center gap-2 border-t border-neutral-800 pt-3">
        <span className="min-w-0 flex-1 text-xs text-neutral-400" data-part="in-use">
          {inUseText(relay.watching, inventory)}
        </span>
        <Button variant={armed ? "danger" : "solid"} onClick={newLink}>
          <Icon glyph={RefreshCw} />
          {armed ? "Everyone rejoins. Sure?" : "New link"}
        </Button>
      </div>
    </Panel>
  );
}

/** What Copy link last came to, and for which link. */
interface CopyOutcome {
  link: string | null;
  copied: boolean;
  failure: string | null;
}

/**
 * Copy link's view state: Copied once the host says the link is on the clipboard (cleared 1500 ms
 * after each press that copied), or the host's failure, which comes back only in the answer to
 * copyLink. Only the latest press's answer counts, so the two never show together; a press clears
 * the failure as it starts. Both describe the link they were pressed for and show only while it is
 * the room's link: a new link, or none, ends them.
 */
function useCopyLink(link: string | null): [boolean, string | null, () => void] {
  const [outcome, setOutcome] = useState<CopyOutcome | null>(null);
  const presses = useRef(0);
  const copy = () => {
    const mine = ++presses.current;
    setOutcome((o) => o && { ...o, failure: null });
    void send((api) => api.copyLink()).then((failure) => {
      if (mine !== presses.current) return;
      setOutcome({ link, copied: failure === null, failure });
      if (failure === null) setTimeout(() => setOutcome((o) => o && { ...o, copied: false }), 1500);
    });
  };
  const shown = outcome?.link === link ? outcome : null;
  return [shown?.copied ?? false, shown?.failure ?? null, copy];
}

/**
 * A one-line form that saves its trimmed text. The text follows the host's value when it changes,
 * unless the user has typed since the field last took the value or was saved: text being typed is
 * never replaced, by a state or by the answer to a save.
 */
export function SaveField({ label, value, placeholder, save }: {
  label: string;
  value: string;
  placeholder: string;
  save: (api: QuintavelApi, trimmed: string) => Promise<unknown>;
}) {
  const [text, setText] = useState(value);
  // The text as it was when the field last took the host's value or was saved.
  const [settled, setSettled] = useState(value);
  const [shown, setShown] = useState(value);
  if (shown !== value) {
    setShown(value);
    if (text === settled) {
      setText(value);
      setSettled(value);
    }
  }
  const [refusal, run] = useRefusal();
  const changed = text.trim() !== value;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        if (!changed) return;
        setSettled(text);
        void run((api) => save(api, text.trim()));
      }}
    >
      <div className="flex items-end gap-2">
        <label className="flex min-w-0 flex-1 flex-col gap-1.5">
          <span aria-hidden="true" className="text-[13px] text-neutral-400">
            {label}
          </span>
          <Input
            aria-label={label}
            placeholder={placeholder}
            spellCheck={false}
            autoComplete="off"
            maxLength={60}
            className={inputClass}
            value={text}
            onValueChange={setText}
          />
        </label>
        <IconButton type="submit" variant="solid" label={`Save ${label.toLowerCase()}`} disabled={!changed}>
          <Icon glyph={Check} />
        </IconButton>
      </div>
      <Refusal text={refusal} />
    </form>
  );
}
