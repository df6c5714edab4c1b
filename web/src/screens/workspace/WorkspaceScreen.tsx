import { useRef, useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { Group, SlotView } from "../../data/types";
import { workspaceLists, workspaceSubline } from "../../lib/workspace";
import { workspaceActionNotice } from "../../lib/workspaceReport";
import { ScreenHead } from "../ScreenHead";
import { GroupEditor } from "./GroupEditor";
import { SlotCard } from "./SlotCard";
import { useReorder } from "./useReorder";

type FormMode = { kind: "closed" } | { kind: "add" } | { kind: "edit"; group: Group };
type WorkspaceAction = "open" | "restore";

// The second tab: the Telegram groups of the workspace, one card per active
// slot, the standby dock, and the whole-workspace actions.
export function WorkspaceScreen() {
  const { config, runtime, openWorkspace, restoreWorkspace, refresh, setStandby, setNotice } = useHelper();
  const [form, setForm] = useState<FormMode>({ kind: "closed" });
  const [running, setRunning] = useState<WorkspaceAction | null>(null);
  const runningRef = useRef(false);
  const lists = runtime ? workspaceLists(runtime) : null;
  const propsForSlot = useReorder(lists?.activeIds ?? [], lists?.standbyIds ?? []);
  if (!config || !runtime || !lists) return null;

  const runAction = async (action: WorkspaceAction) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(action);
    try {
      const report = await (action === "open" ? openWorkspace() : restoreWorkspace());
      setNotice(workspaceActionNotice(report, action));
    } catch (err) {
      setNotice(`${action === "open" ? "Open" : "Restore"} failed: ${errorText(err)}`);
    } finally {
      runningRef.current = false;
      setRunning(null);
    }
  };

  const editSlot = (slot: SlotView) => {
    const group = config.groups.find((g) => g.id === slot.groupId);
    setForm(group ? { kind: "edit", group } : { kind: "closed" });
  };
  const closeForm = () => setForm({ kind: "closed" });
  const editing = form.kind === "edit" ? form.group : null;
  const { cards, standbyRows } = lists;
  const server = runtime.apiServer;

  return (
    <section className="workspace">
      <ScreenHead
        eyebrow=" Telegram monitoring"
        title="Workspace"
        sub={workspaceSubline(cards.length, standbyRows.length)}
        actions={
          <>
            <button type="button" className="btn btn-signal" disabled={running !== null} onClick={() => runAction("open")}>
              {running === "open" ? "Opening..." : "Open workspace"}
            </button>
            <button type="button" className="btn btn-ghost" disabled={running !== null} onClick={() => runAction("restore")}>
              {running === "restore" ? "Restoring..." : "Restore workspace"}
            </button>
            <button type="button" className="btn btn-ghost" onClick={() => refresh().catch(() => {})}>
              Refresh
            </button>
            {form.kind === "closed" ? (
              <button type="button" className="btn btn-ghost" onClick={() => setForm({ kind: "add" })}>
                + Add Telegram group
              </button>
            ) : (
              <button type="button" className="btn btn-warm" onClick={closeForm}>
                Close form
              </button>
            )}
          </>
        }
      />
      {!server.running && (
        <div className="banner banner-danger">
          {server.error ?? "Local API offline — extension status will not arrive. Check Settings."}
        </div>
      )}
      {form.kind !== "closed" && <GroupEditor key={editing?.id ?? "new"} group={editing} onClose={closeForm} />}
      <div className="slot-flow">
        {cards.length === 0 && standbyRows.length === 0 ? (
          <div className="card empty-slots">
            <h3>No groups yet</h3>
            <p className="hint">Use “+ Add Telegram group” above to build your workspace.</p>
          </div>
        ) : (
          <div className="slot-grid">
            {cards.map((slot) => (
              <SlotCard key={slot.groupId} slot={slot} onEdit={() => editSlot(slot)} reorder={propsForSlot(slot)} />
            ))}
          </div>
        )}
      </div>
      {standbyRows.length > 0 && (
        <div className="standby-dock">
          <h3>Standby</h3>
          <div className="standby-list">
            {standbyRows.map((slot) => (
              <div className="standby-row" key={slot.groupId}>
                <span>
                  Window <span className="slot-num">{slot.slot}</span>
                </span>
                <span className="name">{slot.name}</span>
                <span className="url">{slot.url}</span>
                <button
                  type="button"
                  className="btn btn-ghost btn-sm"
                  onClick={() => setStandby(slot.groupId, false).catch((err) => setNotice(errorText(err)))}
                >
                  Activate
                </button>
              </div>
            ))}
          </div>
        </div>
      )}
    </section>
  );
}
