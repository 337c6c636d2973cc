// The outbox panel at the foot of the sidebar: messages on their way, and taking one back into the
// compose view ("Ändra").

// Rows the core kept because their message could not be read back: they can only be retried or
// thrown away.
const unreadableOutbox = new Set();

// cancel_send answered with the core's error record (not "too late"): says so and offers the
// row's removal in the panel. Answers whether that was the case.
function keptUnreadable(id, e) {
  if (!e || typeof e !== "object" || typeof e.message !== "string" || !e.kind) return false;
  unreadableOutbox.add(id);
  toast(errMsg(e), { kind: "error", ms: 12000 });
  refreshOutbox();
  return true;
}

async function discardUnreadable(button, id) {
  await busy(button, "Tar bort…", async () => {
    try {
      const gone = await call("discard_send", { id });
      // Not thrown away (it reads after all, or is on its way): the row offers "Ändra" again.
      unreadableOutbox.delete(id);
      if (gone) toast("Vrelet togs bort ur utkorgen.", { ms: 4000 });
    } catch (e) {
      toast(errMsg(e), { kind: "error", ms: 9000 });
    }
    refreshOutbox();
  });
}

async function refreshOutbox() {
  try {
    const rows = await call("outbox_list");
    S.outbox = Array.isArray(rows) ? rows : [];
  } catch (e) {
    S.outbox = [];
  }
  closeParkedSendToasts();
  renderOutbox();
}

// The ids among `ids` whose outbox row the core has stopped sending (parked for a new password,
// waiting for the network, refused): their "Skickar vrelet…" would otherwise stay for good.
function parkedSendIds(outbox, ids) {
  const parked = new Set((outbox || []).filter((o) => o && o.status !== "queued" && o.status !== "sending").map((o) => o.id));
  return Array.from(ids || []).filter((id) => parked.has(id));
}

function closeParkedSendToasts() {
  for (const id of parkedSendIds(S.outbox, S.sendToasts.keys())) {
    const t = S.sendToasts.get(id);
    if (t) t.close();
    S.sendToasts.delete(id);
  }
}

function renderOutbox() {
  const box = $("#outbox");
  if (!box) return;
  const now = Date.now() / 1000;
  const items = [];
  for (const o of S.outbox) {
    // Its send notice stands for it until the core sends it: once the second of send_after is over.
    if (o.status === "queued" && o.send_after + 1 > now) continue;
    const subj = o.subject ? ["”", isolate(o.subject), "”"] : "ett vrel";
    const change = () => btn("Ändra", null, () => editQueued(o.id), "small");
    if (o.status === "error") {
      const retry = btn("Försök igen", null, () => busy(retry, "Försöker…", () => call("retry_send", { id: o.id }).catch(() => {})), "small");
      const remove = () => {
        const b = btn("Ta bort", null, () => discardUnreadable(b, o.id), "small");
        return b;
      };
      items.push(h("div", { class: "outbox-item error" }, h("div", null, h("b", null, "Kunde inte skickas: "), subj),
        h("div", null, o.error || ""), h("div", { class: "row" }, retry, unreadableOutbox.has(o.id) ? remove() : change())));
    } else if (o.status === "password") {
      items.push(h("div", { class: "outbox-item error" }, h("div", null, h("b", null, "Väntar på nytt lösenord: "), subj),
        h("div", null, "Skickas automatiskt när lösenordet har bytts."),
        h("div", { class: "row" }, change())));
    } else if (o.status === "waiting") {
      items.push(h("div", { class: "outbox-item" }, h("div", null, h("b", null, "Väntar på internet: "), subj),
        h("div", null, "Skickas automatiskt när anslutningen fungerar.")));
    } else {
      items.push(h("div", { class: "outbox-item" }, h("div", { class: "row" }, h("span", { class: "spinner" }),
        h("span", null, "Skickar ", subj, "…"))));
    }
  }
  // Redrawn every 2 s: an unchanged panel keeps its elements (and a busy button its state).
  const sig = JSON.stringify(items.map((el) => el.textContent + "|" + el.className));
  if (box.dataset.sig === sig) return;
  box.dataset.sig = sig;
  box.replaceChildren(...items);
}

async function editQueued(id) {
  let rec = null;
  try {
    rec = await call("cancel_send", { id });
  } catch (e) {
    if (keptUnreadable(id, e)) return;
    rec = null;
  }
  refreshOutbox();
  if (!rec) {
    toast("Vrelet håller redan på att skickas.", { ms: 4000 });
    return;
  }
  let files = [];
  if (Array.isArray(rec.attachments) && rec.attachments.length) {
    try {
      files = await call("files_info", { paths: rec.attachments });
    } catch (e) {
      files = [];
    }
  }
  await leaveCompose();
  openCompose(Object.assign({}, rec, { attachments: Array.isArray(files) ? files : [], forward_atts: [], dirty: true }), "Nytt vrel");
}
