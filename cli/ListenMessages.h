#pragma once

#include "receiver/ReceiverClient.h"

#include <string>

namespace tidewarden::cli {

// Every line `tidewarden listen` writes on stderr goes through complain(): sentences may carry
// what the computer sent (its error and rejection texts), so they are escaped once, at the one
// place they are printed. fail() says the sentence and returns the exit status.
void complain(const std::string& sentence);
int fail(int status, const std::string& sentence);
int fail(const receiver::StepResult& r);

}  // namespace tidewarden::cli
