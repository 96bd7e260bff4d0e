# Sourced by scripts/run and scripts/test: installs the Debian packages a fresh machine lacks.
PACKAGES=(cmake make g++ pkg-config libfmt-dev libutf8proc-dev libvterm-dev libgtest-dev libgmock-dev
          googletest libbenchmark-dev tmux procps perl python3 dpkg-dev file libnss-extrausers
          lintian clang-tidy
          clang llvm libbpf-dev bpftool libelf-dev zlib1g-dev)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
unset missing sudo
