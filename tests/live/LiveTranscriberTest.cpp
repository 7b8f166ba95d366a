// placeholder until the transcriber tests are written
#include <gtest/gtest.h>
