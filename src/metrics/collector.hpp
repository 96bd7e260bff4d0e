#pragma once
#include <memory>
#include <string>

#include "duration.hpp"
#include "metrics/snapshot.hpp"

struct CollectorOptions {
    std::string root = "/";  // everything is read below this directory
};

struct RefreshResult {
    Snapshot snapshot;
    Duration elapsed;  // since the previous refresh (or construction)
};

// The long-lived context every refresh reads from.
class SystemCollector {
public:
    explicit SystemCollector(CollectorOptions options = {});
    ~SystemCollector();
    SystemCollector(SystemCollector&&) noexcept;
    SystemCollector& operator=(SystemCollector&&) noexcept;

    RefreshResult refresh();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
