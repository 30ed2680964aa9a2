#!/usr/bin/python3
"""Builds tiny ONNX models with the tensor names and shapes the translation engine
expects, and a language pack of them, for the engine's tests. Run with Debian's
python3-onnx: make_models.py <output folder>.

The networks compute simple, predictable things (they are not trained models):
- vad: probability = (mean |input| + 0.001 * mean(state)) * sr / 16000, and
  stateN = state + 1, so the state visibly advances and resets;
- asr (offline transducer): the encoder plays a fixed script of joint scores, one frame
  per feature frame (see asr_script); the prediction network counts the tokens emitted so
  far, and the joint network takes 100 off the score of every token already emitted, so a
  frame that keeps its duration at 0 emits its tokens best first until the blank wins.
  "asr_over" reports 1000 more encoded frames than it gives; "asr_short" has 99 tokens;
- asr_stream: the encoder plays a script of joiner rows per prompt (see stream_script),
  counting the encoder frames given so far in its attention-key cache, and gives one
  encoder frame per 8 feature frames; the joiner takes 100 off the last emitted token;
- mt: a copying translator: the encoder gives the source ids one-hot, the decoder gives
  the log-probabilities of copying the next source id (start id first), with a small
  fixed preference among the other ids so that the search order is fixed.

Output: <folder>/pack/, the pack with its "pack.json"; its "broken.onnx" is not a model.
And <folder>/translate-en-ru/, the models a program uses under the folder names of an
installed language pack, with its own "pack.json": what the local stand-ins offer.
"""
import os
import shutil
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_pack  # noqa: E402

OPSET = 13
F, I32, I64 = TensorProto.FLOAT, TensorProto.INT32, TensorProto.INT64


def save(model, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def model(name, nodes, inputs, outputs):
    graph = helper.make_graph(nodes, name, inputs, outputs)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quorvel-testkit")
    m.ir_version = 8
    return m


def vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def const(name, value):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(name + "_v", F, [], [value]))


def vad():
    nodes = [
        helper.make_node("Abs", ["input"], ["a"]),
        helper.make_node("ReduceMean", ["a"], ["m"], axes=[1], keepdims=1),
        helper.make_node("ReduceMean", ["state"], ["sm"], keepdims=0),
        const("k", 0.001),
        helper.make_node("Mul", ["sm", "k"], ["bump"]),
        helper.make_node("Add", ["m", "bump"], ["p"]),
        helper.make_node("Cast", ["sr"], ["srf"], to=F),
        const("rate", 16000.0),
        helper.make_node("Div", ["srf", "rate"], ["scale"]),
        helper.make_node("Mul", ["p", "scale"], ["output"]),
        const("one", 1.0),
        helper.make_node("Add", ["state", "one"], ["stateN"]),
    ]
    return model("vad", nodes,
                 [vi("input", F, [1, 576]), vi("state", F, [2, 1, 128]), vi("sr", I64, [])],
                 [vi("output", F, [1, 1]), vi("stateN", F, [2, 1, 128])])


def tokens(n):
    lines = ["\u2581t%d %d" % (i, i) for i in range(n - 1)] + ["<blk> %d" % (n - 1)]
    return ("\n".join(lines) + "\n").encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(out):
    pack = os.path.join(out, "pack")
    save(vad(), os.path.join(pack, "vad", "vad.onnx"))

    for name, extra in (("asr", 0), ("asr_over", 1000)):
        asr = os.path.join(pack, name)
        save(asr_encoder(extra), os.path.join(asr, "encoder.int8.onnx"))
        save(asr_decoder(), os.path.join(asr, "decoder.int8.onnx"))
        save(asr_joiner(), os.path.join(asr, "joiner.int8.onnx"))
        write(os.path.join(asr, "tokens.txt"), tokens(ASR_TOKENS))
    short = os.path.join(pack, "asr_short")
    save(asr_encoder(0), os.path.join(short, "encoder.int8.onnx"))
    save(asr_decoder(), os.path.join(short, "decoder.int8.onnx"))
    save(asr_joiner(), os.path.join(short, "joiner.int8.onnx"))
    write(os.path.join(short, "tokens.txt"), tokens(99))

    # "asr_stream_8" knows only eight encoder frames: a chunk past them fails.
    for name, encoder in (("asr_stream", stream_encoder()), ("asr_stream_8", stream_encoder(8, clamp=False))):
        st = os.path.join(pack, name)
        save(encoder, os.path.join(st, "encoder.int8.onnx"))
        save(stream_decoder(), os.path.join(st, "decoder.onnx"))
        save(stream_joiner(), os.path.join(st, "joiner.onnx"))
        write(os.path.join(st, "tokens.txt"),
              ("\n".join("%s %d" % (t, i) for i, t in enumerate(STREAM_TOKENS)) + "\n").encode())
        write(os.path.join(st, "model.json"),
              b'{"blank":%d,"layers":1,"heads":1,"head_dim":4,"hidden":4,"conv_left":2,"joint":%d,'
              b'"max_symbols":10,"prompts":{"en":0,"ru":1,"auto":2},"left":56}\n' % (STREAM_BLANK, STREAM_JOINT))

    for pair in ("en-ru", "ru-en"):
        mt = os.path.join(pack, "mt-" + pair)
        save(mt_encoder(), os.path.join(mt, "encoder.int8.onnx"))
        save(mt_decoder(), os.path.join(mt, "decoder.int8.onnx"))
        write(os.path.join(mt, "source.spm"), spm_model(MT_PIECES))
        write(os.path.join(mt, "vocab.txt"), ("\n".join(MT_VOCAB) + "\n").encode())
        write(os.path.join(mt, "mt.json"),
              b'{"eos":2,"pad":0,"unk":1,"start":0,"max_len":128,"vocab":%d}\n' % len(MT_VOCAB))

    write(os.path.join(pack, "broken.onnx"), b"this is not a model\n")
    make_pack.write(pack)
    installed(pack, os.path.join(out, "translate-en-ru"))


# The folders of the test pack under the names an installed pack gives them.
INSTALLED = (("vad/vad.onnx", "vad/silero_vad.onnx"), ("asr/", "asr/parakeet/"),
             ("asr_stream/", "asr/nemotron-streaming/"), ("mt-en-ru/", "mt/en-ru/"), ("mt-ru-en/", "mt/ru-en/"))


def installed(pack, to):
    if os.path.isdir(to):
        shutil.rmtree(to)
    for entry in make_pack.manifest(pack)["files"]:
        for old, new in INSTALLED:
            if entry["path"].startswith(old):
                dest = os.path.join(to, new + entry["path"][len(old):])
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                shutil.copyfile(os.path.join(pack, entry["path"]), dest)
                break
    make_pack.write(to, name="translate-en-ru")


# --- offline recogniser -----------------------------------------------------------------

ASR_TOKENS = 101            # "▁t0" .. "▁t99", then the blank
ASR_BLANK = ASR_TOKENS - 1
ASR_V = ASR_TOKENS + 7      # token scores, then 7 duration scores
ASR_FRAMES = 400


def asr_script():
    """Joint scores per encoder frame, [1, ASR_V, ASR_FRAMES]. Unscripted frames: blank,
    duration 0. Decoding from frame 0 gives "t2 t10 t11 ... t19 t5", and "t7" when frame
    255 is reached:
      0: blank, advance 2;          1: t1 (skipped);  2: t2, advance 2;  3: t3 (skipped);
      4: t10..t20 best first with duration 0: ten come out, then the frame is left;
      5: t5 with duration 0: t5, then the blank;     255: t7, advance 1."""
    s = np.zeros((ASR_V, ASR_FRAMES), np.float32)
    s[ASR_BLANK, :] = 1
    s[ASR_TOKENS, :] = 1

    def put(frame, scores, dur):
        s[:, frame] = 0
        for tok, sc in scores.items():
            s[tok, frame] = sc
        s[ASR_TOKENS + dur, frame] = 5

    put(0, {ASR_BLANK: 10}, 2)
    put(1, {1: 10}, 0)
    put(2, {2: 10, ASR_BLANK: 1}, 2)
    put(3, {3: 10}, 0)
    put(4, dict([(10 + k, 50.0 - k) for k in range(11)] + [(ASR_BLANK, 1)]), 0)
    put(5, {5: 10, ASR_BLANK: 1}, 0)
    put(255, {7: 10, ASR_BLANK: 1}, 1)
    return s.reshape(1, ASR_V, ASR_FRAMES)


def tensor(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def asr_encoder(extra):
    nodes = [
        helper.make_node("Shape", ["audio_signal"], ["shape"]),
        helper.make_node("Gather", ["shape", "two"], ["frames"]),
        helper.make_node("Slice", ["script", "zero", "frames", "two"], ["outputs"]),
        helper.make_node("Add", ["length", "extra"], ["encoded_lengths"]),
    ]
    m = model("asr_encoder", nodes, [vi("audio_signal", F, [1, 128, "F"]), vi("length", I64, [1])],
              [vi("outputs", F, [1, ASR_V, "T"]), vi("encoded_lengths", I64, [1])])
    m.graph.initializer.extend([tensor("script", asr_script()), tensor("two", np.array([2], np.int64)),
                                tensor("zero", np.array([0], np.int64)), tensor("extra", np.array([extra], np.int64))])
    return m


def asr_decoder():
    """Counts the tokens emitted in the first state row; "outputs" is that row."""
    nodes = [
        helper.make_node("Cast", ["targets"], ["targets64"], to=I64),
        helper.make_node("OneHot", ["targets64", "depth", "onoff"], ["hot"]),
        helper.make_node("Add", ["states.1", "hot"], ["states"]),
        helper.make_node("Slice", ["states", "zero", "one", "zero"], ["row"]),
        helper.make_node("Reshape", ["row", "pshape"], ["outputs"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
    ]
    m = model("asr_decoder", nodes,
              [vi("targets", I32, [1, 1]), vi("target_length", I32, [1]), vi("states.1", F, [2, 1, 640]),
               vi("onnx::Slice_3", F, [2, 1, 640])],
              [vi("outputs", F, [1, 640, 1]), vi("prednet_lengths", I32, [1]), vi("states", F, [2, 1, 640]),
               vi("162", F, [2, 1, 640])])
    m.graph.initializer.extend([tensor("depth", np.array(640, np.int64)), tensor("onoff", np.array([0, 1], np.float32)),
                                tensor("zero", np.array([0], np.int64)), tensor("one", np.array([1], np.int64)),
                                tensor("pshape", np.array([1, 640, 1], np.int64))])
    return m


def asr_joiner():
    mask = np.full(ASR_V, 100, np.float32)
    mask[ASR_BLANK:] = 0
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "flat"], ["e"]),
        helper.make_node("Slice", ["decoder_outputs", "zero", "vlen", "one"], ["dslice"]),
        helper.make_node("Reshape", ["dslice", "flat"], ["d"]),
        helper.make_node("Mul", ["d", "mask"], ["penalty"]),
        helper.make_node("Sub", ["e", "penalty"], ["scores"]),
        helper.make_node("Reshape", ["scores", "oshape"], ["outputs"]),
    ]
    m = model("asr_joiner", nodes, [vi("encoder_outputs", F, [1, ASR_V, 1]), vi("decoder_outputs", F, [1, 640, 1])],
              [vi("outputs", F, [1, 1, 1, ASR_V])])
    m.graph.initializer.extend([tensor("flat", np.array([ASR_V], np.int64)), tensor("zero", np.array([0], np.int64)),
                                tensor("one", np.array([1], np.int64)), tensor("vlen", np.array([ASR_V], np.int64)),
                                tensor("mask", mask), tensor("oshape", np.array([1, 1, 1, ASR_V], np.int64))])
    return m


# --- streaming recogniser ---------------------------------------------------------------

STREAM_TOKENS = (["<en-US>", "<ru-RU>", ".", ",", "\u2581", "<0xD0>", "<0xB4>", "<0xE2>", "<0x96>", "<0x81>",
                  "<nospeech>"] + ["\u2581w%d" % i for i in range(11, 100)] + ["<blk>"])
STREAM_BLANK = len(STREAM_TOKENS) - 1
STREAM_JOINT = len(STREAM_TOKENS)  # an encoder row is the joiner's scores
STREAM_FRAMES = 400


def stream_script():
    """Joiner rows per prompt (en, ru, auto) and encoder frame, [3, STREAM_FRAMES, joint]:
    en: . ▁ <en-US> w11 , w12 then w13, w14, ... on every even frame up to w99;
    ru: <ru-RU> <0xD0> <0xB4> <0xE2> <0x96> <0x81> w20 <nospeech> ▁ ▁ w21;
    auto: w30 and w31 on frame 0 (they alternate until max_symbols stops them)."""
    s = np.zeros((3, STREAM_FRAMES, STREAM_JOINT), np.float32)
    s[:, :, STREAM_BLANK] = 1
    tok = {t: i for i, t in enumerate(STREAM_TOKENS)}
    en = [".", "\u2581", "<en-US>", "\u2581w11", ",", "\u2581w12"]
    for g, t in enumerate(en):
        s[0, g, tok[t]] = 5
    for g in range(6, STREAM_FRAMES, 2):
        if 10 + g // 2 <= 99:
            s[0, g, tok["\u2581w%d" % (10 + g // 2)]] = 5
    ru = ["<ru-RU>", "<0xD0>", "<0xB4>", "<0xE2>", "<0x96>", "<0x81>", "\u2581w20", "<nospeech>", "\u2581", "\u2581",
          "\u2581w21"]
    for g, t in enumerate(ru):
        s[1, g, tok[t]] = 5
    s[2, 0, tok["\u2581w30"]] = 5
    s[2, 0, tok["\u2581w31"]] = 4
    return s


def stream_encoder(frames=STREAM_FRAMES, clamp=True):
    """One encoder frame per 8 feature frames, rounded up; the frames given so far are
    counted in every value of the attention-key cache. Without `clamp`, a chunk that
    reaches past the script's `frames` fails in the runtime."""
    nodes = [
        helper.make_node("Shape", ["mel"], ["mshape"]),
        helper.make_node("Gather", ["mshape", "one"], ["t"]),
        helper.make_node("Add", ["t", "seven"], ["t7"]),
        helper.make_node("Div", ["t7", "eight"], ["e1"]),
        helper.make_node("Reshape", ["e1", "scalar"], ["e"]),
        helper.make_node("Reshape", ["k_cache", "flat"], ["kflat"]),
        helper.make_node("Gather", ["kflat", "zero"], ["g0f"]),
        helper.make_node("Cast", ["g0f"], ["g0"], to=I64),
        helper.make_node("Range", ["zero_s", "e", "one_s"], ["steps"]),
        helper.make_node("Add", ["steps", "g0"], ["idx0"]),
        helper.make_node("Min", ["idx0", "last"], ["idx"]) if clamp else helper.make_node("Identity", ["idx0"], ["idx"]),
        helper.make_node("Gather", ["script", "prompt"], ["ps"], axis=0),
        helper.make_node("Gather", ["ps", "idx"], ["enc"], axis=1),
        helper.make_node("Cast", ["e1"], ["ef"], to=F),
        helper.make_node("Add", ["k_cache", "ef"], ["k_cache_out"]),
        helper.make_node("Identity", ["v_cache"], ["v_cache_out"]),
        helper.make_node("Identity", ["conv_cache"], ["conv_cache_out"]),
    ]
    for c in ("sub_c0", "sub_c1", "sub_c2"):
        nodes.append(helper.make_node("Slice", [c, "minus1", "big", "two"], [c + "_out"]))
    m = model("stream_encoder", nodes,
              [vi("mel", F, [1, "T", 128]), vi("k_cache", F, [1, 1, 1, 56, 4]), vi("v_cache", F, [1, 1, 1, 56, 4]),
               vi("conv_cache", F, [1, 1, 4, 2]), vi("valid", I64, []), vi("sub_c0", F, [1, 1, "r", 131]),
               vi("sub_c1", F, [1, 256, "r", 68]), vi("sub_c2", F, [1, 256, "r", 36]), vi("prompt", I64, [1])],
              [vi("enc", F, [1, "E", STREAM_JOINT]), vi("k_cache_out", F, [1, 1, 1, 56, 4]),
               vi("v_cache_out", F, [1, 1, 1, 56, 4]), vi("conv_cache_out", F, [1, 1, 4, 2]),
               vi("sub_c0_out", F, [1, 1, 1, 131]), vi("sub_c1_out", F, [1, 256, 1, 68]),
               vi("sub_c2_out", F, [1, 256, 1, 36])])
    m.graph.initializer.extend([
        tensor("script", stream_script()[:, :frames, :]), tensor("one", np.array([1], np.int64)),
        tensor("seven", np.array([7], np.int64)), tensor("eight", np.array([8], np.int64)),
        tensor("scalar", np.array([], np.int64)), tensor("flat", np.array([-1], np.int64)),
        tensor("zero", np.array([0], np.int64)), tensor("zero_s", np.array(0, np.int64)),
        tensor("one_s", np.array(1, np.int64)), tensor("last", np.array(frames - 1, np.int64)),
        tensor("minus1", np.array([-1], np.int64)), tensor("big", np.array([1 << 62], np.int64)),
        tensor("two", np.array([2], np.int64))])
    return m


def stream_decoder():
    """"dec" is the one-hot of the token; h counts the steps."""
    nodes = [
        helper.make_node("OneHot", ["token", "depth", "onoff"], ["hot"]),
        helper.make_node("Reshape", ["hot", "dshape"], ["dec"]),
        helper.make_node("Add", ["h", "onef"], ["h_out"]),
        helper.make_node("Identity", ["c"], ["c_out"]),
    ]
    m = model("stream_decoder", nodes,
              [vi("token", I64, [1, 1]), vi("h", F, [2, 1, STREAM_JOINT]), vi("c", F, [2, 1, STREAM_JOINT])],
              [vi("dec", F, [1, STREAM_JOINT]), vi("h_out", F, [2, 1, STREAM_JOINT]),
               vi("c_out", F, [2, 1, STREAM_JOINT])])
    m.graph.initializer.extend([tensor("depth", np.array(STREAM_JOINT, np.int64)),
                                tensor("onoff", np.array([0, 1], np.float32)),
                                tensor("dshape", np.array([1, STREAM_JOINT], np.int64)),
                                tensor("onef", np.array(1, np.float32))])
    return m


def stream_joiner():
    mask = np.full(STREAM_JOINT, 100, np.float32)
    mask[STREAM_BLANK] = 0
    nodes = [helper.make_node("Mul", ["dec", "mask"], ["penalty"]), helper.make_node("Sub", ["enc", "penalty"], ["logits"])]
    m = model("stream_joiner", nodes, [vi("enc", F, [1, STREAM_JOINT]), vi("dec", F, [1, STREAM_JOINT])],
              [vi("logits", F, [1, STREAM_JOINT])])
    m.graph.initializer.extend([tensor("mask", mask)])
    return m


# --- translator -------------------------------------------------------------------------

MT_PIECES = [("\u2581hello", -2.0), ("\u2581world", -2.0), ("\u2581he", -3.0), ("llo", -3.0),
             ("\u2581\u043f\u0440\u0438\u0432\u0435\u0442", -2.0), ("\u2581\u043c\u0438\u0440", -2.0),
             ("\u2581zzz", -1.0), ("\u2581", -4.0)] + [(c, -5.0) for c in "helowrdz"]
# Every piece but "▁zzz", which maps to the unknown id.
MT_VOCAB = ["<pad>", "<unk>", "</s>", "<s>"] + [p for p, _ in MT_PIECES if p != "\u2581zzz"]


def spm_model(pieces):
    def varint(v):
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            out.append(b | (0x80 if v else 0))
            if not v:
                return bytes(out)

    def field(num, body):
        return varint(num << 3 | 2) + varint(len(body)) + body

    out = b""
    for text, score in [("<unk>", 0.0)] + pieces:
        body = field(1, text.encode()) + varint(2 << 3 | 5) + struct.pack("<f", score)
        if text == "<unk>":
            body += varint(3 << 3) + varint(2)
        out += field(1, body)
    return out


def mt_encoder():
    nodes = [helper.make_node("OneHot", ["input_ids", "depth", "onoff"], ["hidden"])]
    m = model("mt_encoder", nodes, [vi("input_ids", I64, [1, "L"]), vi("attention_mask", I64, [1, "L"])],
              [vi("hidden", F, [1, "L", len(MT_VOCAB)])])
    m.graph.initializer.extend([tensor("depth", np.array(len(MT_VOCAB), np.int64)),
                                tensor("onoff", np.array([0, 1], np.float32))])
    return m


def mt_decoder():
    """Copies the source: the next id is the source id at the position of the step."""
    v = len(MT_VOCAB)
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["ishape"]),
        helper.make_node("Gather", ["ishape", "one"], ["s"]),
        helper.make_node("Shape", ["hidden"], ["hshape"]),
        helper.make_node("Gather", ["hshape", "one"], ["l"]),
        helper.make_node("Sub", ["s", "one"], ["s1"]),
        helper.make_node("Sub", ["l", "one"], ["l1"]),
        helper.make_node("Min", ["s1", "l1"], ["pos1"]),
        helper.make_node("Reshape", ["pos1", "scalar"], ["pos"]),
        helper.make_node("Gather", ["hidden", "pos"], ["row"], axis=1),
        helper.make_node("Mul", ["row", "eight"], ["sharp"]),
        helper.make_node("Add", ["sharp", "bias"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["logprobs"], axis=1),
    ]
    m = model("mt_decoder", nodes,
              [vi("input_ids", I64, ["B", "S"]), vi("hidden", F, ["B", "L", v]), vi("attention_mask", I64, ["B", "L"])],
              [vi("logprobs", F, ["B", v])])
    m.graph.initializer.extend([tensor("one", np.array([1], np.int64)), tensor("scalar", np.array([], np.int64)),
                                tensor("eight", np.array(8, np.float32)),
                                tensor("bias", (-0.1 * np.arange(v)).astype(np.float32))])
    return m

if __name__ == "__main__":
    main(sys.argv[1])
