#!/usr/bin/python3
"""Builds the detector test fixtures into a folder.

  make_fixtures.py all OUT ORT_LIB      models, frames with expected detections, resampler cases
  make_fixtures.py slow OUT ORT_LIB N   the slow model only, with N sequential loop steps on
                                        dark frames

Models are small ONNX graphs of real operators (Conv, MatMul, Sigmoid, Reshape, Transpose,
Loop ...) whose outputs depend on every input channel and on the pixel layout, so a wrong
API slot, channel order or tensor layout shows as a wrong number. Expected detections are
computed here with numpy and Pillow, independently of the C++ code.
"""
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

H, W = 1024, 512
BLOCK = 64
GRID_H, GRID_W = H // BLOCK, W // BLOCK
QUERIES = GRID_H * GRID_W
FEATURES = 4
LABELS = ["restart_button", "surrender", "moving_gem", "demon_button", "demon_marker", "gem_claim"]
OPSET = 17


def weights(seed):
    rng = np.random.default_rng(seed)
    conv = (rng.uniform(0.0, 1.0, (FEATURES, 3, BLOCK, BLOCK)) * (4.0 / (3 * BLOCK * BLOCK))).astype(np.float32)
    conv[1, 0] *= 3.0  # channels weigh differently: R and B swapped gives other numbers
    conv[2, 2] *= 0.2
    conv[3, :, :BLOCK // 2, :] *= 2.5  # rows weigh differently from columns
    lw = rng.normal(0.0, 2.5, (FEATURES, len(LABELS))).astype(np.float32)
    lb = rng.normal(-3.2, 1.6, (QUERIES, len(LABELS))).astype(np.float32)
    bw = rng.normal(0.0, 0.3, (FEATURES, 4)).astype(np.float32)
    rows, cols = np.divmod(np.arange(QUERIES), GRID_W)
    centre = np.stack([(cols + 0.5) / GRID_W, (rows + 0.5) / GRID_H], axis=1)
    size = rng.uniform(0.05, 0.2, (QUERIES, 2))
    target = np.concatenate([centre, size], axis=1).clip(1e-3, 1 - 1e-3)
    bb = np.log(target / (1 - target)).astype(np.float32)
    return dict(conv=conv, lw=lw, lb=lb, bw=bw, bb=bb)


def head_nodes(wt, source, logits="logits", boxes="pred_boxes"):
    """Block features -> per-query logits and boxes."""
    inits = [
        numpy_helper.from_array(wt["conv"], "conv_w"),
        numpy_helper.from_array(wt["lw"], "lw"),
        numpy_helper.from_array(wt["lb"], "lb"),
        numpy_helper.from_array(wt["bw"], "bw"),
        numpy_helper.from_array(wt["bb"], "bb"),
        numpy_helper.from_array(np.array([1, FEATURES, QUERIES], np.int64), "feat_shape"),
    ]
    nodes = [
        helper.make_node("Conv", [source, "conv_w"], ["feat4"], kernel_shape=[BLOCK, BLOCK], strides=[BLOCK, BLOCK]),
        helper.make_node("Reshape", ["feat4", "feat_shape"], ["feat3"]),
        helper.make_node("Transpose", ["feat3"], ["feat"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["feat", "lw"], ["lm"]),
        helper.make_node("Add", ["lm", "lb"], [logits]),
        helper.make_node("MatMul", ["feat", "bw"], ["bm"]),
        helper.make_node("Add", ["bm", "bb"], ["bz"]),
        helper.make_node("Sigmoid", ["bz"], [boxes]),
    ]
    return nodes, inits


def save(path, nodes, inits, logits_classes=len(LABELS), box_queries=QUERIES, extra_value_info=()):
    graph = helper.make_graph(
        nodes, "detector",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, H, W])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "queries", "classes"]),
         helper.make_tensor_value_info("pred_boxes", TensorProto.FLOAT, ["batch", "boxes", 4])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="mavrikon-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def good_model(wt):
    return head_nodes(wt, "pixel_values")


def nan_on_dark_model(wt):
    """Like the good model on bright frames; every logit is NaN when the mean sample < 0.25."""
    nodes, inits = head_nodes(wt, "pixel_values", logits="clean_logits")
    inits += [numpy_helper.from_array(np.array(0.25, np.float32), "quarter"),
              numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    nodes += [
        helper.make_node("ReduceMean", ["pixel_values"], ["mean"], keepdims=0),
        helper.make_node("Sub", ["mean", "quarter"], ["shifted"]),
        helper.make_node("Sqrt", ["shifted"], ["root"]),  # NaN below the threshold
        helper.make_node("Mul", ["root", "zero"], ["poison"]),
        helper.make_node("Add", ["clean_logits", "poison"], ["logits"]),
    ]
    return nodes, inits


def few_boxes_model(wt, keep=3):
    nodes, inits = head_nodes(wt, "pixel_values", boxes="all_boxes")
    inits += [numpy_helper.from_array(np.array([0], np.int64), "s0"),
              numpy_helper.from_array(np.array([keep], np.int64), "s1"),
              numpy_helper.from_array(np.array([1], np.int64), "sax")]
    nodes += [helper.make_node("Slice", ["all_boxes", "s0", "s1", "sax"], ["pred_boxes"])]
    return nodes, inits


def slow_on_dark_model(wt, steps):
    """Runs `steps` sequential matrix products on dark frames (mean sample < 0.1), none on
    bright ones. The steps depend on each other, so intra-op threads do not shorten them."""
    nodes, inits = head_nodes(wt, "pixel_values", logits="clean_logits")
    rng = np.random.default_rng(7)
    inits += [numpy_helper.from_array(np.array(0.1, np.float32), "tenth"),
              numpy_helper.from_array(np.array(steps, np.int64), "steps"),
              numpy_helper.from_array(np.array(True), "cond"),
              numpy_helper.from_array((rng.normal(0, 1, (32, 32)) / 6).astype(np.float32), "state0"),
              numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("MatMul", ["v_in", "v_in"], ["vv"]),
         helper.make_node("Tanh", ["vv"], ["v_out"])],
        "step",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_in", TensorProto.FLOAT, [32, 32])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_out", TensorProto.FLOAT, [32, 32])])
    nodes += [
        helper.make_node("ReduceMean", ["pixel_values"], ["mean"], keepdims=0),
        helper.make_node("Less", ["mean", "tenth"], ["dark"]),
        helper.make_node("Cast", ["dark"], ["dark_i"], to=TensorProto.INT64),
        helper.make_node("Mul", ["dark_i", "steps"], ["trips"]),
        helper.make_node("Loop", ["trips", "cond", "state0"], ["state"], body=body),
        helper.make_node("ReduceMean", ["state"], ["state_mean"], keepdims=0),
        helper.make_node("Mul", ["state_mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["clean_logits", "nothing"], ["logits"]),
    ]
    return nodes, inits


def medium_model(wt):
    """A conv stack in front of the head (about 2 GFLOP per frame) for the benchmark."""
    rng = np.random.default_rng(11)
    inits, nodes = [], []
    chans = [(3, 16, 2), (16, 32, 2), (32, 64, 1), (64, 3, 1)]
    src = "pixel_values"
    for i, (cin, cout, stride) in enumerate(chans):
        w = (rng.normal(0, 1, (cout, cin, 3, 3)) / np.sqrt(cin * 9)).astype(np.float32)
        inits.append(numpy_helper.from_array(w, f"c{i}"))
        nodes.append(helper.make_node("Conv", [src, f"c{i}"], [f"y{i}"], kernel_shape=[3, 3], strides=[stride, stride],
                                      pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"y{i}"], [f"r{i}"]))
        src = f"r{i}"
    # back to the input resolution so the head's grid stays the same
    inits.append(numpy_helper.from_array(np.array([1, 1, 4, 4], np.float32), "up"))
    nodes.append(helper.make_node("Resize", [src, "", "up"], ["back"], mode="nearest"))
    head, head_inits = head_nodes(wt, "back")
    return nodes + head, inits + head_inits


# ---- numpy reference ---------------------------------------------------------------------------

def sigmoid32(x):
    x = np.asarray(x, np.float32)
    return (np.float32(1) / (np.float32(1) + np.exp(-x))).astype(np.float32)


def reference_outputs(wt, tensor):
    x = tensor.astype(np.float64)[0]  # [3, H, W]
    blocks = x.reshape(3, GRID_H, BLOCK, GRID_W, BLOCK)
    feat = np.einsum("chyjx,fcyx->hjf", blocks, wt["conv"].astype(np.float64)).reshape(QUERIES, FEATURES)
    logits = feat @ wt["lw"] + wt["lb"]
    boxes = 1 / (1 + np.exp(-(feat @ wt["bw"] + wt["bb"])))
    return logits.astype(np.float32), boxes.astype(np.float32)


def preprocess(rgb):
    h, w = rgb.shape[:2]
    s = min(W / w, H / h)
    w2 = max(1, int(round(w * s)))
    h2 = max(1, int(round(h * s)))
    img = Image.fromarray(rgb, "RGB")
    if (w2, h2) != (w, h):
        img = img.resize((w2, h2), Image.BILINEAR)
    small = np.asarray(img)
    canvas = np.zeros((H, W, 3), np.uint8)
    canvas[:min(h2, H), :min(w2, W)] = small[:H, :W]
    tensor = (canvas.astype(np.float32) / np.float32(255)).transpose(2, 0, 1)[None]
    return tensor, s


def total_key(v):
    i = np.float32(v).view(np.int32).item()
    return i ^ ((i >> 31) & 0x7FFFFFFF)


def reference_detections(wt, rgb):
    tensor, s = preprocess(rgb)
    logits, boxes = reference_outputs(wt, tensor)
    flat = logits.reshape(-1)
    p = sigmoid32(flat)
    order = sorted(range(len(p)), key=lambda i: -total_key(p[i]))
    t = np.float32(s)
    cands = []
    for i in order[:100]:
        if not (p[i] >= np.float32(0.3)):
            break
        q, label = divmod(i, len(LABELS))
        cx, cy, bw, bh = (np.float32(v) for v in boxes[q])
        x = (cx - np.float32(0.5) * bw) * np.float32(512) / t
        y = (cy - np.float32(0.5) * bh) * np.float32(1024) / t
        cands.append(dict(label=LABELS[label], score=float(p[i]), x=float(x), y=float(y),
                          width=float(np.float32(512) * bw / t), height=float(np.float32(1024) * bh / t)))
    cands = [c for c in cands if not (c["label"] == "moving_gem" and c["score"] < 0.8)]
    cands.sort(key=lambda c: -c["score"])
    kept = []
    for c in cands:
        drop = False
        for k in kept:
            if c["label"] == k["label"] or {c["label"], k["label"]} == {"demon_button", "demon_marker"}:
                continue
            iw = max(0.0, min(c["x"] + c["width"], k["x"] + k["width"]) - max(c["x"], k["x"]))
            ih = max(0.0, min(c["y"] + c["height"], k["y"] + k["height"]) - max(c["y"], k["y"]))
            inter = iw * ih
            union = c["width"] * c["height"] + k["width"] * k["height"] - inter
            if union > 0 and inter / union >= 0.5:
                drop = True
                break
        if not drop:
            kept.append(c)
    return kept


# ---- fixtures ------------------------------------------------------------------------------------

def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def model_folder(out, name, nodes_inits, ort_lib, labels=LABELS):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    nodes, inits = nodes_inits
    save(os.path.join(folder, "model.onnx"), nodes, inits)
    with open(os.path.join(folder, "model.labels.json"), "w") as f:
        json.dump({"labels": {str(i): n for i, n in enumerate(labels)}, "input_h": H, "input_w": W}, f)
    with open(os.path.join(folder, "model.json"), "w") as f:
        json.dump({"version": f"test-{name}", "model_sha256": sha(os.path.join(folder, "model.onnx")),
                   "labels_sha256": sha(os.path.join(folder, "model.labels.json"))}, f)
    with open(os.path.join(folder, "ONNXRUNTIME_VERSION"), "w") as f:
        f.write("1.31.1\n")
    link = os.path.join(folder, "libonnxruntime.so")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.abspath(ort_lib), link)
    return folder


def textured_frame(rng, width, height):
    """Smooth regions of different colours with noise, so every block has its own features."""
    coarse = rng.integers(0, 256, (max(2, height // 90), max(2, width // 90), 3)).astype(np.uint8)
    big = np.asarray(Image.fromarray(coarse, "RGB").resize((width, height), Image.BICUBIC)).astype(np.int16)
    noise = rng.integers(-20, 21, (height, width, 3))
    return np.clip(big + noise, 0, 255).astype(np.uint8)


def frames(out, wt):
    rng = np.random.default_rng(2024)
    cases = [("phone", 1080, 2400, 3), ("half", 1024, 2048, 3), ("exact", 512, 1024, 3),
             ("small", 300, 500, 3), ("wide", 900, 700, 3), ("alpha", 720, 1600, 4)]
    index = []
    for name, width, height, channels in cases:
        rgb = textured_frame(rng, width, height)
        if channels == 4:
            alpha = rng.integers(0, 256, (height, width, 1)).astype(np.uint8)
            Image.fromarray(np.concatenate([rgb, alpha], axis=2), "RGBA").save(os.path.join(out, f"frame_{name}.png"))
        else:
            Image.fromarray(rgb, "RGB").save(os.path.join(out, f"frame_{name}.png"))
        dets = reference_detections(wt, rgb)
        with open(os.path.join(out, f"expected_{name}.json"), "w") as f:
            json.dump(dets, f)
        index.append(dict(name=name, width=width, height=height, channels=channels, detections=len(dets)))
    with open(os.path.join(out, "frames.json"), "w") as f:
        json.dump(index, f)


def resampler_cases(out):
    rng = np.random.default_rng(99)
    sizes = [((97, 61), (33, 20)), ((13, 7), (40, 29)), ((50, 10), (17, 31)), ((20, 15), (47, 15)),
             ((30, 90), (30, 41)), ((1080, 2400), (461, 1024)), ((1, 1), (5, 3)), ((5, 1), (1, 1)),
             ((300, 500), (307, 512)), ((640, 480), (513, 385)), ((7, 300), (3, 1024)),
             ((720, 1600), (461, 1024)), ((1440, 3120), (473, 1024))]
    # Random sizes: shrinking, enlarging and mixed, one row or column among them, so the
    # split of the output rows and the edges of the filter meet every kind of size.
    for _ in range(24):
        w, h = (int(v) for v in rng.integers(1, 900, 2))
        w2, h2 = (int(v) for v in rng.integers(1, 700, 2))
        sizes.append(((w, h), (w2, h2)))
    sizes += [((900, 1), (451, 1)), ((1, 900), (1, 333)), ((2, 2000), (3, 1999))]
    index = []
    for i, ((w, h), (w2, h2)) in enumerate(sizes):
        img = rng.integers(0, 256, (h, w, 3)).astype(np.uint8)
        res = np.asarray(Image.fromarray(img, "RGB").resize((w2, h2), Image.BILINEAR))
        img.tofile(os.path.join(out, f"resample_{i}.in"))
        np.ascontiguousarray(res).tofile(os.path.join(out, f"resample_{i}.out"))
        index.append(dict(id=i, width=w, height=h, out_width=w2, out_height=h2))
    with open(os.path.join(out, "resample.json"), "w") as f:
        json.dump(index, f)


def main():
    mode, out, ort_lib = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    wt = weights(1)
    if mode == "slow":
        model_folder(out, "slow", slow_on_dark_model(wt, int(sys.argv[4])), ort_lib)
        return
    model_folder(out, "good", good_model(wt), ort_lib)
    model_folder(out, "nan", nan_on_dark_model(wt), ort_lib)
    model_folder(out, "few_boxes", few_boxes_model(wt), ort_lib)
    model_folder(out, "wrong_classes", good_model(wt), ort_lib, labels=LABELS[:-1])
    model_folder(out, "medium", medium_model(wt), ort_lib)
    frames(out, wt)
    resampler_cases(out)


if __name__ == "__main__":
    main()
