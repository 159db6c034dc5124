#!/usr/bin/env bash
# Remux benchmark: Plenzo's export against `ffmpeg -c copy` doing the same job and
# against `cp` of the video, on the same files in one run.
# Usage: bench/media/run.sh [SIZE_MIB ...]   (default: 2048)
# Each size makes (once, cached in build/bench-media/) an H.264 + AAC video of about
# that many MiB by stream-copying a short clip in a loop, and an AAC file as long.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$here/build/bench-media"
rounds="${ROUNDS:-5}"
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(2048)

"$here/scripts/build.sh" "$here/build/bench" -DCMAKE_BUILD_TYPE=Release -DDZ_BUILD_TESTS=OFF -DDZ_BUILD_APP=OFF >/dev/null
plenzo="$here/build/bench/bench/media/bench_media_export"
mkdir -p "$work"

# A 60 s 1280x720 clip at about 16 Mbit/s: the unit that the loop repeats.
clip="$work/clip.mp4"
if [ ! -f "$clip" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
    -c:v libx264 -preset ultrafast -b:v 16M -maxrate 16M -bufsize 32M -g 60 -c:a aac -b:a 128k "$clip"
fi

# "1:23.45" or "0:01.23" or "1:02:03" -> seconds
seconds() { awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }'; }
# Runs a command under /usr/bin/time -v; prints "WALL RSS_KIB".
measure() {
  local report
  report="$(mktemp)"
  /usr/bin/time -v -o "$report" "$@" >/dev/null 2>"$report.err" || { cat "$report.err" >&2; rm -f "$report" "$report.err"; return 1; }
  local wall rss
  wall="$(grep 'Elapsed (wall clock)' "$report" | awk '{print $NF}' | seconds)"
  rss="$(grep 'Maximum resident set size' "$report" | awk '{print $NF}')"
  rm -f "$report" "$report.err"
  echo "$wall $rss"
}
median() { sort -g | awk '{ a[NR]=$1 } END { print a[int((NR+1)/2)] }'; }

printf '%-9s %-9s %-12s %-12s %-12s %-10s %-10s %-14s %-14s %-12s\n' \
  size_MiB length_s plenzo_s ffmpeg_s cp_s plenzo/ff plenzo/cp plenzo_RSS_MiB ffmpeg_RSS_MiB cp_RSS_MiB
for size in "${sizes[@]}"; do
  dir="$work/$size"
  mkdir -p "$dir"
  video="$dir/video.mp4"
  audio="$dir/audio.m4a"
  if [ ! -f "$video" ]; then
    clipBytes=$(stat -c %s "$clip")
    loops=$(( (size * 1048576 + clipBytes - 1) / clipBytes ))
    ffmpeg -nostdin -v error -y -stream_loop $((loops - 1)) -i "$clip" -map 0:v:0 -c copy "$video"
  fi
  length="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video")"
  if [ ! -f "$audio" ]; then
    # A little longer than the video, so that both programs have to cut it.
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=$(awk "BEGIN{print $length+5}")" \
      -c:a aac -b:a 128k "$audio"
  fi
  cat "$video" "$audio" >/dev/null   # same warm page cache for every contender

  p=(); f=(); c=(); pr=(); fr=(); cr=()
  runCp() { read -r w r < <(measure cp "$video" "$dir/copy.mp4"); c+=("$w"); cr+=("$r"); rm -f "$dir/copy.mp4"; }
  runFfmpeg() {
    read -r w r < <(measure ffmpeg -nostdin -v error -y -i "$video" -i "$audio" -map 0:v:0 -map 1:a:0 -c copy -t "$length" "$dir/ffmpeg.mp4")
    f+=("$w"); fr+=("$r"); rm -f "$dir/ffmpeg.mp4"
  }
  runPlenzo() { read -r w r < <(measure "$plenzo" "$video" "$audio"); p+=("$w"); pr+=("$r"); rm -f "$dir/video Plenzoed.mp4"; }
  contenders=(runCp runFfmpeg runPlenzo)
  for ((round = 0; round < rounds; round++)); do
    rm -f "$dir/video Plenzoed.mp4" "$dir/ffmpeg.mp4" "$dir/copy.mp4"
    # Each round starts with a different contender, and each starts with no dirty
    # pages of the one before, so that write-back throttling favours nobody.
    for ((i = 0; i < 3; i++)); do
      sync
      "${contenders[(round + i) % 3]}"
    done
  done
  ps="$(printf '%s\n' "${p[@]}" | median)"; fs="$(printf '%s\n' "${f[@]}" | median)"; cs="$(printf '%s\n' "${c[@]}" | median)"
  prs="$(printf '%s\n' "${pr[@]}" | sort -g | tail -1)"; frs="$(printf '%s\n' "${fr[@]}" | sort -g | tail -1)"; crs="$(printf '%s\n' "${cr[@]}" | sort -g | tail -1)"
  printf '%-9s %-9.1f %-12s %-12s %-12s %-10.2f %-10.2f %-14.1f %-14.1f %-12.1f\n' "$size" "$length" "$ps" "$fs" "$cs" \
    "$(awk "BEGIN{print $ps/$fs}")" "$(awk "BEGIN{print $ps/($cs>0?$cs:0.01)}")" \
    "$(awk "BEGIN{print $prs/1024}")" "$(awk "BEGIN{print $frs/1024}")" "$(awk "BEGIN{print $crs/1024}")"
done
