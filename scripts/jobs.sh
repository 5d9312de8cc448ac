# Sourced by the scripts: the parallel jobs of builds and test runs.
# KRO_JOBS, else CMake's own CMAKE_BUILD_PARALLEL_LEVEL, else every core.
kro_jobs=${KRO_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
