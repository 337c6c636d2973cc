// Busy buttons and notices (toasts).

async function busy(button, label, fn) {
  if (!button) return fn();
  if (button.classList.contains("busy")) return undefined;
  const saved = Array.from(button.childNodes);
  button.classList.add("busy");
  button.disabled = true;
  button.replaceChildren(h("span", { class: "spinner" }), h("span", null, label));
  try {
    return await fn();
  } finally {
    if (button.isConnected) {
      button.classList.remove("busy");
      button.disabled = false;
      button.replaceChildren(...saved);
    }
  }
}

function toast(text, opts) {
  const o = Object.assign({ kind: "info", undo: null, ms: 5000, progress: false, spinner: false }, opts || {});
  const area = $("#toasts");
  while (area.children.length >= 3) area.firstElementChild.remove();

  let timer = null;
  const handle = { el: null, closed: false };
  const textEl = h("span", { class: "toast-text" }, text);
  const undoBtn = o.undo
    ? h("button", { type: "button", class: "btn undo", onclick: () => {
        clearTimeout(timer);
        busy(undoBtn, "Ångrar…", o.undo).finally(() => handle.close());
      } }, "Ångra")
    : null;
  const closeBtn = h("button", { type: "button", class: "toast-close", title: "Stäng", "aria-label": "Stäng",
    onclick: () => handle.close() }, "×");
  const bar = o.progress && o.ms !== 0
    ? h("div", { class: "progress", style: "animation: shrink " + o.ms + "ms linear forwards" })
    : null;
  const el = h("div", { class: "toast " + o.kind, role: "status" },
    o.spinner ? h("span", { class: "spinner" }) : null, textEl, undoBtn, closeBtn, bar);
  handle.el = el;

  handle.close = () => {
    if (handle.closed) return;
    handle.closed = true;
    clearTimeout(timer);
    el.remove();
  };
  handle.update = (newText, uo) => {
    const u = uo || {};
    textEl.textContent = newText;
    el.className = "toast " + (u.kind || "info");
    for (const old of el.querySelectorAll(".undo, .progress, .spinner")) old.remove();
    if (u.spinner) el.insertBefore(h("span", { class: "spinner" }), el.firstChild);
    clearTimeout(timer);
    timer = null;
    if (u.ms !== 0) timer = setTimeout(handle.close, u.ms || 5000);
  };

  area.appendChild(el);
  if (o.ms !== 0) timer = setTimeout(handle.close, o.ms);
  return handle;
}
