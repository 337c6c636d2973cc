// Bars that stay at an edge of the reading pane while it scrolls: the reading toolbar at the
// top, the compose actions at the bottom. Large text in a small window wraps such a bar into
// so many rows that, staying, it would hide the mail or the editor wherever the pane is
// scrolled; a bar taller than a third of the pane scrolls with the content instead.

let stayingBar = null;
let stayingBarWatch = null;

function barMayStay(barHeight, paneHeight) {
  return barHeight * 3 <= paneHeight;
}

function fitStayingBar() {
  const bar = stayingBar;
  if (!bar || !bar.isConnected) return;
  const tall = !barMayStay(bar.getBoundingClientRect().height, $("#main-pane").clientHeight);
  if (bar.classList.contains("scrolls-along") !== tall) bar.classList.toggle("scrolls-along", tall);
}

// The pane's bar as drawn now (or null). Watching both sizes decides again after every change of
// the window, the text size or the bar's own content (a busy label, say), before it is painted;
// staying or not leaves both sizes as they are, so a decision never undoes itself.
function watchStayingBar(bar) {
  if (!stayingBarWatch) {
    stayingBarWatch = new ResizeObserver(fitStayingBar);
    stayingBarWatch.observe($("#main-pane"));
  }
  if (stayingBar === bar) return;
  if (stayingBar) stayingBarWatch.unobserve(stayingBar);
  stayingBar = bar;
  if (bar) stayingBarWatch.observe(bar);
}
