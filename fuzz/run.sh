#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) outside the
# main build and runs each for a bounded time. Not part of the test suite.
#   FUZZ_BUILD_DIR   build folder (build-fuzz)
#   FUZZ_TIME        seconds per target (60)
#   --make-corpus    regenerate the committed seed inputs under fuzz/corpus/ and stop
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_BUILD_DIR:-build-fuzz}
time=${FUZZ_TIME:-60}
mkdir -p "$out"

# The fuzz targets: the writer's sources and the platform media types they use; the logger is replaced
# by fuzz/FuzzLog.cpp.
srcs=(src/Mp4Writer/Mp4Defs.cpp src/Mp4Writer/Mp4Buffers.cpp src/Mp4Writer/Mp4MediaType.cpp
      src/Mp4Writer/Mp4Boxes.cpp src/Mp4Writer/Mp4TrakWriter.cpp src/Mp4Writer/Mp4Writer.cpp
      src/Mp4Writer/Mp4SideFiles.cpp src/Mp4Writer/Mp4FileState.cpp src/Mp4Writer/Mp4FileSync.cpp
      src/Platform/Dispatch/DispatchQueue.cpp src/Platform/Media/FormatDescription.cpp
      src/Platform/Media/SampleBuffer.cpp src/Platform/Media/BlockBuffer.cpp src/Platform/Media/MediaTime.cpp
      src/Platform/Media/FourCC.cpp src/Platform/Media/PixelBuffer.cpp fuzz/FuzzLog.cpp)
# target name, seed-dir variable, corpus folder
targets=("Mp4RecoveryFuzzer MP4_RECOVERY_FUZZER_SEED_DIR mp4-recovery"
         "Mp4AppendFuzzer MP4_APPEND_FUZZER_SEED_DIR mp4-append")
for t in "${targets[@]}"; do
  read -r name _ _ <<<"$t"
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -include fuzz/source_location_shim.h -Isrc \
    "fuzz/$name.cpp" "${srcs[@]}" -lyuv -lpthread -o "$out/$name"
done

if [[ "${1:-}" == "--make-corpus" ]]; then
  for t in "${targets[@]}"; do
    read -r name var corpus <<<"$t"
    seeds=fuzz/corpus/$corpus
    rm -rf "$seeds" && mkdir -p "$seeds"
    env "$var=$(pwd)/$seeds" "$out/$name"
    ls -l "$seeds"
  done
  exit 0
fi

# New inputs go to a working corpus in the build folder; the committed seeds stay as they are.
for t in "${targets[@]}"; do
  read -r name _ corpus <<<"$t"
  work="$out/corpus-$corpus"
  mkdir -p "$work"
  "$out/$name" -max_total_time="$time" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$name-" "$work" "fuzz/corpus/$corpus"
done
