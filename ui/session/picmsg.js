// QVPicMsg: the messages of the binary picture channel from the core to the main page,
// and where a cropped picture lands on the frame canvas. Pure functions; loaded as a
// page script (global QVPicMsg) and by node's test runner.
//
// Every message is little-endian; byte 0 is its type, byte 1 the keyframe flag.
//   type 1 (H.264) and 2 (RGBA decoded by the core), 24-byte header:
//     0 u8 type | 1 u8 key | 2 u16 width | 4 u16 height | 6 u16 damage map length
//     8 u32 frame id | 12 u16 crop x | 14 u16 crop y | 16 u16 crop w | 18 u16 crop h
//     20 u16 full width | 22 u16 full height | 24 damage map | payload
//   type 3 (camera), 12-byte header: u8 3 | u8 key | u16 | u16 | u16 0 | u32 peer | H.264
//   type 4 (refinement tiles), 8-byte header: u8 4 | 7 zero bytes | tile message
//   type 5 (camera picture decoded by the core; peer 0 is the own camera), 12-byte header:
//     u8 5 | u8 key | u16 width | u16 height | u16 0 | u32 peer | width x height x 4 RGBA
// Any type other than 2, 3, 4 and 5 is an H.264 screen chunk.
(function (root, make) {
  const m = make();
  if (typeof module === 'object' && module.exports) module.exports = m;
  else root.QVPicMsg = m;
})(typeof self !== 'undefined' ? self : this, () => {
  'use strict';
  const HEADER = 24;
  const MAX_SIDE = 16384;

  // The message's parts, or null when it is too short for what its header says.
  function parse(bytes) {
    if (!(bytes instanceof Uint8Array) || bytes.length < 2) return null;
    const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const type = bytes[0];
    const key = bytes[1] === 1;
    if (type === 3) {
      if (bytes.length < 12) return null;
      return { type, key, peer: dv.getUint32(8, true), payload: bytes.subarray(12) };
    }
    if (type === 5) {
      if (bytes.length < 12) return null;
      const width = dv.getUint16(2, true), height = dv.getUint16(4, true);
      if (width < 1 || height < 1 || bytes.length < 12 + width * height * 4) return null;
      return { type, key, width, height, peer: dv.getUint32(8, true), payload: bytes.subarray(12, 12 + width * height * 4) };
    }
    if (type === 4) {
      if (bytes.length < 8) return null;
      return { type, key, payload: bytes.subarray(8) };
    }
    if (bytes.length < HEADER) return null;
    const width = dv.getUint16(2, true), height = dv.getUint16(4, true);
    const damageLen = dv.getUint16(6, true);
    if (bytes.length < HEADER + damageLen) return null;
    const c = [12, 14, 16, 18, 20, 22].map((at) => dv.getUint16(at, true));
    const crop = c[2] && c[3] && c[4] && c[5] ? { x: c[0], y: c[1], w: c[2], h: c[3], fw: c[4], fh: c[5] } : null;
    const payload = bytes.subarray(HEADER + damageLen);
    if (type === 2 && (width < 1 || height < 1 || payload.length < width * height * 4)) return null;
    return {
      type: type === 2 ? 2 : 1,
      key,
      width,
      height,
      frame: dv.getUint32(8, true),
      crop,
      damage: damageLen ? bytes.slice(HEADER, HEADER + damageLen) : null,
      payload: type === 2 ? payload.subarray(0, width * height * 4) : payload,
    };
  }

  // Where a picture of dw x dh with this crop goes: the frame canvas's size and the
  // picture's offset on it. Without a crop, or when the whole area would exceed 16,384
  // pixels in either direction, the picture is the whole frame.
  function place(dw, dh, crop) {
    if (crop) {
      const k = dw / crop.w;
      const fw = Math.max(2, Math.round(crop.fw * k)), fh = Math.max(2, Math.round(crop.fh * k));
      if (fw <= MAX_SIDE && fh <= MAX_SIDE) return { fw, fh, x: Math.round(crop.x * k), y: Math.round(crop.y * k) };
    }
    return { fw: dw, fh: dh, x: 0, y: 0 };
  }

  return Object.freeze({ HEADER, parse, place });
});
