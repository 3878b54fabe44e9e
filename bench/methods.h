// The ways of holding frames back that the pacing benchmark compares: Kadenzo
// itself and the waits that frame limiters in the field use. Each runs as a
// Present callback of the same host, with the same 1 ms timer request held; only
// the wait differs.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kadenzo {
namespace bench {

class Method {
  public:
    explicit Method(std::string name) : name_(std::move(name)) {}
    virtual ~Method() = default;

    Method(const Method&) = delete;
    Method& operator=(const Method&) = delete;

    // The name the method is chosen by, shown in the report.
    const std::string& name() const { return name_; }
    // Registers the wait on Present for this rate and takes the 1 ms timer request.
    virtual void start(int fps) = 0;
    // Undoes start().
    virtual void stop() = 0;
    // Kernel delay calls so far; negative where they cannot be counted.
    virtual long long delays() const = 0;

  private:
    std::string name_;
};

// Every method's name, in the order the benchmark runs them by default.
std::vector<std::string> method_names();

// A new instance of the method called `name`, or null if there is none.
std::unique_ptr<Method> make_method(const std::string& name);

}  // namespace bench
}  // namespace kadenzo
