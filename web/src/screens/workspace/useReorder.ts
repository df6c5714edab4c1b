import { useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { SlotView } from "../../data/types";
import { arrowTarget, dragHandleState, moveOrder } from "../../lib/workspace";

export const SLOT_GROUP_ATTRIBUTE = "data-slot-group-id";

export interface DragHandleProps {
  disabled: boolean;
  title: string;
  onPointerDown: (e: PointerEvent<HTMLButtonElement>) => void;
  onPointerMove: (e: PointerEvent<HTMLButtonElement>) => void;
  onPointerUp: (e: PointerEvent<HTMLButtonElement>) => void;
  onPointerCancel: (e: PointerEvent<HTMLButtonElement>) => void;
  onKeyDown: (e: KeyboardEvent<HTMLButtonElement>) => void;
}

export interface ReorderProps {
  state: "dragging" | "over" | null;
  cardProps: { [SLOT_GROUP_ATTRIBUTE]: string };
  handleProps: DragHandleProps;
}

interface Drag {
  source: string | null;
  target: string | null;
  pointerId: number | null;
}

const IDLE: Drag = { source: null, target: null, pointerId: null };

// Reordering the active cards by dragging their handles or with the arrow
// keys. Nothing moves on screen until the saved order comes back in a new
// snapshot; at most one reorder is saved at a time.
export function useReorder(activeIds: string[], standbyIds: string[]): (slot: SlotView) => ReorderProps {
  const { reorderSlots, setNotice } = useHelper();
  const [dragging, setDragging] = useState<string | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const drag = useRef<Drag>(IDLE);
  // A snapshot arriving during a drag updates what the next commit uses.
  const lists = useRef({ activeIds, standbyIds });
  lists.current = { activeIds, standbyIds };

  const reset = () => {
    drag.current = IDLE;
    setDragging(null);
    setOver(null);
  };

  const commit = async (source: string | null, target: string | null) => {
    const order = moveOrder(lists.current.activeIds, source, target);
    if (!order) {
      reset();
      return;
    }
    setSaving(true);
    try {
      await reorderSlots([...order, ...lists.current.standbyIds]);
      setNotice("Workspace order saved.");
    } catch (err) {
      setNotice(`Reorder failed: ${errorText(err)}`);
    } finally {
      setSaving(false);
      reset();
    }
  };

  // The active card under a point of the page, if any.
  const cardAt = (x: number, y: number): string | null => {
    const id = document.elementFromPoint(x, y)?.closest(`[${SLOT_GROUP_ATTRIBUTE}]`)?.getAttribute(SLOT_GROUP_ATTRIBUTE);
    return id && lists.current.activeIds.includes(id) ? id : null;
  };

  const release = (e: PointerEvent<HTMLButtonElement>) => {
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  };

  return (slot: SlotView) => {
    const id = slot.groupId;
    const { disabled, title } = dragHandleState({ saving, standby: slot.standby, activeCount: activeIds.length });
    const ownPointer = (e: PointerEvent) => drag.current.source !== null && e.pointerId === drag.current.pointerId;
    const handleProps: DragHandleProps = {
      disabled,
      title,
      onPointerDown: (e) => {
        e.preventDefault();
        if (disabled || drag.current.source !== null) return;
        e.stopPropagation();
        drag.current = { source: id, target: null, pointerId: e.pointerId };
        e.currentTarget.setPointerCapture(e.pointerId);
        setDragging(id);
        setOver(null);
      },
      onPointerMove: (e) => {
        if (disabled || !ownPointer(e)) return;
        e.preventDefault();
        const under = cardAt(e.clientX, e.clientY);
        const target = under !== drag.current.source ? under : null;
        drag.current = { ...drag.current, target };
        setOver(target);
      },
      onPointerUp: (e) => {
        if (!ownPointer(e)) return;
        const { source, target } = drag.current;
        const dropped = target ?? cardAt(e.clientX, e.clientY);
        release(e);
        void commit(source, dropped);
      },
      onPointerCancel: (e) => {
        if (!ownPointer(e)) return;
        release(e);
        reset();
      },
      onKeyDown: (e) => {
        if (disabled) return;
        if (e.key === "Escape") {
          e.preventDefault();
          const pointerId = drag.current.pointerId;
          if (pointerId !== null && e.currentTarget.hasPointerCapture(pointerId)) {
            e.currentTarget.releasePointerCapture(pointerId);
          }
          reset();
          return;
        }
        const target = arrowTarget(lists.current.activeIds, id, e.key);
        if (target) {
          e.preventDefault();
          void commit(id, target);
        }
      },
    };
    return {
      state: dragging === id ? "dragging" : over === id ? "over" : null,
      cardProps: { [SLOT_GROUP_ATTRIBUTE]: id },
      handleProps,
    };
  };
}
