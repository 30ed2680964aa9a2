#pragma once
// What a member's page shows of a shared screen: colour bars (red, green, blue, white side
// by side) found in the canvas of the shared picture.
#include <string>

namespace qv_test {

// The runs of colour along the rows of the shared picture's canvas, from the bottom up:
// each row as [[class, length], ...] with "r", "g", "b", "w" or "." (anything else); a
// short run of "." (an edge the encoder blurred) is left out.
inline constexpr const char* kRowRuns = R"js(
  const c = document.getElementById('pic');
  if (!c || c.hidden || c.width < 8 || c.height < 8) return [];
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const kind = (i) => {
    const r = d[i], g = d[i + 1], b = d[i + 2];
    if (r > 190 && g > 190 && b > 190) return 'w';
    if (r > 150 && g < 110 && b < 110) return 'r';
    if (g > 150 && r < 110 && b < 110) return 'g';
    if (b > 150 && r < 110 && g < 110) return 'b';
    return '.';
  };
  const rows = [];
  for (let y = c.height - 1; y >= c.height / 2; y -= 2) {
    const runs = [];
    for (let x = 0; x < c.width; x++) {
      const k = kind((y * c.width + x) * 4);
      const last = runs[runs.length - 1];
      if (last && last[0] === k) last[1]++; else runs.push([k, 1]);
    }
    const kept = [];
    for (const r of runs) {
      if (r[0] === '.' && r[1] < 8) continue;
      const last = kept[kept.length - 1];
      if (last && last[0] === r[0]) last[1] += r[1]; else kept.push(r);
    }
    rows.push(kept);
  }
)js";
// True when some row shows red, green, blue and white side by side, each a run as wide
// as a twentieth of the canvas at least.
inline const std::string kFindBars = std::string(kRowRuns) + R"js(
  const least = document.getElementById('pic').width / 20;
  return rows.some((runs) => runs.some((_, i) => i + 4 <= runs.length &&
    ['r', 'g', 'b', 'w'].every((k, j) => runs[i + j][0] === k && runs[i + j][1] >= least)));
)js";
// Some rows' runs, for a failure's message.
inline const std::string kBarRuns = std::string(kRowRuns) + "return rows.filter((_, i) => i % 20 === 0);";

}  // namespace qv_test
