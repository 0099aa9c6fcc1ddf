#include "tests/index-query/QueryTestSupport.hpp"
