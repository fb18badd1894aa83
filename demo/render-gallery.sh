#!/usr/bin/env bash
# render-gallery.sh GRAVEMAW_RENDER [OUT_DIR]
# The demo: demo/voice.flac through all twelve voices at their default
# settings and through a few chosen settings, each with a spectrogram, and an
# index.html that shows and plays them all: each voice with the line of what
# it is like that --list shows, each render as long as its echoes ring (the
# renderer's default tail). Needs sox and jq.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
render=${1:?usage: render-gallery.sh GRAVEMAW_RENDER [OUT_DIR]}
out=${2:-$here/out}
voice=$here/voice.flac

rm -rf "$out"
mkdir -p "$out"
cp "$voice" "$out/dry.flac"

echo "Rendering the demo gallery into $out"
"$render" "$voice" --all-voices "$out" --json --quiet |
  jq '.outputs[] | . + {title: .voice, note: "default settings"}' >"$out/renders.json"
# The chosen settings: the effect's own presets, by their names.
while IFS=$'\t' read -r slug title; do
  "$render" "$voice" -o "$out/$slug.flac" --preset "$slug" --json --quiet |
    jq --arg t "$title" '.outputs[] | . + {title: $t, note: "chosen settings"}' >>"$out/renders.json"
done < <("$render" --list --json | jq -r '.presets[] | [.slug, .name] | @tsv')
jq -s '.' "$out/renders.json" >"$out/renders.tmp" && mv "$out/renders.tmp" "$out/renders.json"
# What each voice is like, from the renderer's own table.
notes=$("$render" --list --json | jq '[.voices[] | {(.name): .note}] | add')

# One spectrogram per file, left and right mixed.
spectrogram() { sox "$1" -n remix - spectrogram -x 720 -y 257 -z 90 -t "$2" -c "" -o "${1%.*}.png"; }
spectrogram "$out/dry.flac" "Dry voice"
while IFS=$'\t' read -r file title; do
  spectrogram "$out/$file" "$title"
done < <(jq -r '.[] | [(.output | split("/") | last), .title] | @tsv' "$out/renders.json")

# The page.
{
  cat <<'HEAD'
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Gravemaw voices</title>
<style>
  :root { color-scheme: dark; }
  body { background: #111014; color: #ddd8cf; font: 15px/1.45 system-ui, sans-serif; margin: 2rem; }
  h1 { font-weight: 600; letter-spacing: .04em; margin: 0 0 .2rem; }
  p.lead { color: #9a958c; margin: 0 0 1.5rem; }
  h2 { font-size: 1.05rem; color: #c9a86a; margin: 2rem 0 .8rem; text-transform: uppercase; letter-spacing: .08em; }
  .grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(380px, 100%), 1fr)); gap: 1.2rem; }
  figure { background: #1b1a20; border: 1px solid #2d2b33; border-radius: 8px; margin: 0; padding: .9rem; }
  figure h3 { margin: 0 0 .2rem; font-size: 1.1rem; }
  .settings { color: #9a958c; font-size: .85rem; margin: 0 0 .6rem; }
  .settings b { color: #ddd8cf; font-weight: 500; }
  @media (max-width: 480px) { body { margin: 1rem; } }
  figure img { width: 100%; border-radius: 4px; display: block; }
  audio { width: 100%; margin-top: .6rem; }
  .meta { color: #928c83; font-size: .78rem; margin-top: .3rem; }
</style>
</head>
<body>
<h1>Gravemaw</h1>
<p class="lead">One spoken line through each of the twelve voices, rendered offline with gravemaw-render until the echoes have died away.</p>
<h2>The dry voice</h2>
<div class="grid">
<figure><h3>Dry voice</h3><p class="settings">demo/voice.flac, as recorded</p>
<img src="dry.png" alt="Spectrogram of the dry voice"><audio controls preload="none" src="dry.flac"></audio></figure>
</div>
HEAD
  for note in "default settings" "chosen settings"; do
    if [ "$note" = "default settings" ]; then
      echo "<h2>The twelve voices at their defaults</h2>"
    else
      echo "<h2>A few chosen settings</h2>"
    fi
    echo '<div class="grid">'
    jq -r --arg note "$note" --argjson notes "$notes" '.[] | select(.note == $note) |
      (.output | split("/") | last) as $file |
      ($file | sub("\\.[^.]+$"; ".png")) as $png |
      ([.settings[] | select(.id != "voice") |
        "\(.name) <b>\(.display | @html)\(if .unit != "" then "&#160;" + (.unit | @html) else "" end)</b>"] | join(" · ")) as $set |
      "<figure><h3>\(.title | @html)</h3>",
      (if .note == "default settings" then "<p class=\"settings\">\(($notes[.voice] // "") | @html)</p>"
       else "<p class=\"settings\">Voice <b>\(.voice | @html)</b> · \($set)</p>" end),
      "<img src=\"\($png | @html)\" alt=\"Spectrogram of \(.title | @html)\">",
      "<audio controls preload=\"none\" src=\"\($file | @html)\"></audio>",
      "<div class=\"meta\">\(.seconds * 100 | round / 100) s · peak \(.peak_dbfs) dBFS · RMS \(.rms_dbfs) dBFS</div></figure>"
    ' "$out/renders.json"
    echo '</div>'
  done
  echo '</body>'
  echo '</html>'
} >"$out/index.html"

echo "Demo gallery: file://$out/index.html"
