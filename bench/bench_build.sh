# Sourced by the bench/run_*_bench.sh scripts. `bench_build <folder> <target>...` configures an
# optimised build folder of the bench's own (<repository>/<folder>, or BENCH_BUILD_DIR) and
# builds the targets there on BENCH_JOBS jobs (4 unless set); it leaves the repository's top
# folder in $here and the build folder in $build.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bench_build() {
  build="${BENCH_BUILD_DIR:-$here/$1}"
  shift
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target "$@" -j "${BENCH_JOBS:-4}" >/dev/null
}
