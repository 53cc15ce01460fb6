#include "cli/ListenMessages.h"

#include "base/PrintableText.h"

#include <cstdio>

namespace tidewarden::cli {

// The command line is a front end of the receiver: its types are this file's vocabulary.
using namespace receiver;

void complain(const std::string& sentence) {
    std::fprintf(stderr, "tidewarden listen: %s\n", base::printableText(sentence).c_str());
}
int fail(int status, const std::string& sentence) {
    complain(sentence);
    return status;
}
int fail(const StepResult& r) { return fail(r.status, r.sentence); }

}  // namespace tidewarden::cli
