// The editor's drawing layer: operations in fractions of the canvas, painted on any canvas
// size, with undo, redo and clear-all, and the pointer gestures of the seven tools.

/** @typedef {{x: number, y: number}} Point */
/**
 * @typedef {{type: 'stroke', tool: 'pen'|'eraser', points: Point[], color: string, size: number, opacity: number}
 *   | {type: 'text', x: number, y: number, text: string, color: string, fontSize: number, opacity: number}
 *   | {type: 'shape', tool: 'line'|'rect'|'circle'|'arrow', x1: number, y1: number, x2: number, y2: number,
 *      color: string, size: number, filled: boolean, opacity: number}} DrawOp
 */

export const DRAW_TOOLS = [
  ['pen', 'ペン'],
  ['eraser', '消しゴム'],
  ['line', '直線'],
  ['rect', '四角'],
  ['circle', '円'],
  ['arrow', '矢印'],
  ['text', 'テキスト'],
];
export const DRAW_SWATCHES = [
  ['#FF0000', '赤'],
  ['#FFFFFF', '白'],
  ['#000000', '黒'],
  ['#FFFF00', '黄'],
  ['#0080FF', '青'],
];

/** The drawing state of the open editor. */
export const drawState = {
  /** @type {DrawOp[]} */ ops: [],
  /** @type {DrawOp[]} */ redo: [],
  tool: 'pen',
  color: '#FF0000',
  size: 4,
  opacity: 1,
  filled: false,
  /** @type {DrawOp | null} */ inProgress: null,
  textPromptOpen: false,
};

export function resetDrawState() {
  Object.assign(drawState, {
    ops: [],
    redo: [],
    tool: 'pen',
    color: '#FF0000',
    size: 4,
    opacity: 1,
    filled: false,
    inProgress: null,
    textPromptOpen: false,
  });
}

/** A colour text as six hexadecimal digits after an optional '#', else red. @param {unknown} text */
export function parseDrawColor(text) {
  const s = String(text ?? '').trim();
  const m = /^#?([0-9a-fA-F]{6})$/.exec(s);
  if (!m) return 'rgb(255,0,0)';
  const v = parseInt(m[1], 16);
  return `rgb(${(v >> 16) & 255},${(v >> 8) & 255},${v & 255})`;
}

/**
 * Paints one operation on a context of a W x H canvas: positions scale, sizes stay in pixels.
 * @param {CanvasRenderingContext2D} ctx @param {DrawOp} op @param {number} W @param {number} H
 * @param {boolean} [preview] a shape being dragged: dashed
 */
export function drawOperation(ctx, op, W, H, preview = false) {
  ctx.save();
  ctx.globalAlpha = op.type === 'stroke' && op.tool === 'eraser' ? 1 : op.opacity;
  ctx.strokeStyle = ctx.fillStyle = parseDrawColor(op.color);
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  if (op.type === 'stroke') {
    if (op.tool === 'eraser') ctx.globalCompositeOperation = 'destination-out';
    ctx.lineWidth = op.size;
    ctx.beginPath();
    const pts = op.points;
    if (pts.length > 0) {
      ctx.moveTo(pts[0].x * W, pts[0].y * H);
      if (pts.length === 1) ctx.lineTo(pts[0].x * W + 0.5, pts[0].y * H);
      for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i].x * W, pts[i].y * H);
    }
    ctx.stroke();
  } else if (op.type === 'text') {
    const n = op.fontSize;
    ctx.font = `${n}px sans-serif`;
    ctx.textBaseline = 'middle';
    ctx.fillText(op.text, op.x * W, op.y * H);
  } else {
    ctx.lineWidth = op.size;
    if (preview) ctx.setLineDash([4, 4]);
    const x1 = op.x1 * W, y1 = op.y1 * H, x2 = op.x2 * W, y2 = op.y2 * H;
    ctx.beginPath();
    if (op.tool === 'line' || op.tool === 'arrow') {
      ctx.moveTo(x1, y1);
      ctx.lineTo(x2, y2);
      ctx.stroke();
      const len = Math.hypot(x2 - x1, y2 - y1);
      if (op.tool === 'arrow' && len >= 0.5) {
        const head = Math.max(12, op.size * 2.5);
        const back = Math.atan2(y1 - y2, x1 - x2);
        ctx.beginPath();
        for (const turn of [Math.PI / 6, -Math.PI / 6]) {
          ctx.moveTo(x2, y2);
          ctx.lineTo(x2 + head * Math.cos(back + turn), y2 + head * Math.sin(back + turn));
        }
        ctx.stroke();
      }
    } else if (op.tool === 'rect') {
      ctx.rect(Math.min(x1, x2), Math.min(y1, y2), Math.abs(x2 - x1), Math.abs(y2 - y1));
      if (op.filled) ctx.fill();
      ctx.stroke();
    } else {
      ctx.arc(x1, y1, Math.max(0.5, Math.hypot(x2 - x1, y2 - y1)), 0, Math.PI * 2);
      if (op.filled) ctx.fill();
      ctx.stroke();
    }
  }
  ctx.restore();
}

/** Repaints the drawing layer from the list, the operation in progress on top. @param {HTMLCanvasElement} layer */
export function repaintDrawLayer(layer) {
  const ctx = layer.getContext('2d');
  if (!ctx) return;
  ctx.clearRect(0, 0, layer.width, layer.height);
  for (const op of drawState.ops) drawOperation(ctx, op, layer.width, layer.height);
  if (drawState.inProgress) drawOperation(ctx, drawState.inProgress, layer.width, layer.height, drawState.inProgress.type === 'shape');
}

/** @param {DrawOp} op */
export function commitOperation(op) {
  drawState.ops.push(op);
  drawState.redo = [];
}

export function undoDraw() {
  const op = drawState.ops.pop();
  if (op) drawState.redo.push(op);
}

export function redoDraw() {
  const op = drawState.redo.pop();
  if (op) drawState.ops.push(op);
}

/** Clear-all: the list goes onto the redo stack, before what was undone earlier. */
export function clearAllDraw() {
  drawState.redo = [...drawState.ops, ...drawState.redo];
  drawState.ops = [];
}

/**
 * Binds the pointer gestures of the tools to the drawing layer; returns the unbinding.
 * @param {HTMLCanvasElement} layer @param {() => void} changed
 */
export function bindDrawLayer(layer, changed) {
  /** @type {Point | null} */
  let start = null;
  /** @param {MouseEvent} e @returns {Point} */
  const at = (e) => {
    const r = layer.getBoundingClientRect();
    return { x: (e.clientX - r.left) / (r.width || 1), y: (e.clientY - r.top) / (r.height || 1) };
  };
  /** @param {MouseEvent} e */
  const down = (e) => {
    if (e.button !== 0) return;
    const p = at(e);
    const s = drawState;
    if (s.tool === 'text') {
      if (s.textPromptOpen) return;
      s.textPromptOpen = true;
      const answer = window.prompt('テキストを入力');
      s.textPromptOpen = false;
      const text = String(answer ?? '').trim();
      if (text) commitOperation({ type: 'text', x: p.x, y: p.y, text, color: s.color, fontSize: Math.max(10, s.size * 4), opacity: s.opacity });
      changed();
      return;
    }
    start = p;
    if (s.tool === 'pen' || s.tool === 'eraser') {
      s.inProgress = { type: 'stroke', tool: /** @type {'pen'|'eraser'} */ (s.tool), points: [p], color: s.color, size: s.size, opacity: s.opacity };
    } else {
      s.inProgress = {
        type: 'shape',
        tool: /** @type {'line'|'rect'|'circle'|'arrow'} */ (s.tool),
        x1: p.x, y1: p.y, x2: p.x, y2: p.y,
        color: s.color, size: s.size, filled: s.filled && (s.tool === 'rect' || s.tool === 'circle'), opacity: s.opacity,
      };
    }
    changed();
  };
  /** @param {MouseEvent} e */
  const move = (e) => {
    const op = drawState.inProgress;
    if (!op || !start) return;
    const p = at(e);
    if (op.type === 'stroke') {
      const last = op.points[op.points.length - 1];
      if ((p.x - last.x) ** 2 + (p.y - last.y) ** 2 < 0.00000001) return;
      op.points.push(p);
    } else if (op.type === 'shape') {
      op.x2 = p.x;
      op.y2 = p.y;
    }
    changed();
  };
  const up = () => {
    const op = drawState.inProgress;
    drawState.inProgress = null;
    start = null;
    if (!op) return;
    if (op.type === 'shape') {
      const dist = Math.hypot(op.x2 - op.x1, op.y2 - op.y1);
      if (op.tool === 'rect') {
        const x1 = Math.min(op.x1, op.x2), x2 = Math.max(op.x1, op.x2), y1 = Math.min(op.y1, op.y2), y2 = Math.max(op.y1, op.y2);
        Object.assign(op, { x1, x2, y1, y2 });
        if (x2 - x1 < 0.002 || y2 - y1 < 0.002) return changed();
      } else if (dist < 0.001) {
        return changed();
      }
    }
    commitOperation(op);
    changed();
  };
  layer.addEventListener('mousedown', down);
  layer.addEventListener('mousemove', move);
  layer.addEventListener('mouseup', up);
  layer.addEventListener('mouseleave', up);
  return () => {
    layer.removeEventListener('mousedown', down);
    layer.removeEventListener('mousemove', move);
    layer.removeEventListener('mouseup', up);
    layer.removeEventListener('mouseleave', up);
  };
}
