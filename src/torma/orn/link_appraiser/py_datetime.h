#pragma once
// Python's datetime.strptime and strftime for naive date-times, as microseconds since
// 1970-01-01 00:00:00. Directives: %Y %y %m %d %H %I %M %S %f %p %j %b %B %h %a %A %z %Z %%
// (%a, %A and %Z are read and ignored; %z is read and the time moved to UTC). A blank in the
// format matches any run of white space; the whole text must match, letters in any case.
#include <cstdint>
#include <string>
#include <string_view>

namespace torma::orn::link_appraiser {

// ValueError "time data '<text>' does not match format '<format>'" when it does not match,
// and Python's messages for a day beyond its month or an unknown directive.
std::int64_t py_strptime(std::string_view text, std::string_view format);
// The instant written with the format; unknown directives are kept as they stand.
std::string py_strftime(std::int64_t micros, std::string_view format);

}  // namespace torma::orn::link_appraiser
