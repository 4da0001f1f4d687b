#include "torma/orn/common/access_catalog/access_catalog.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"

namespace torma::orn::access_catalog {
namespace {

std::string text(std::string_view value) { return std::string(value); }

// A set as Python prints it: {'a', 'b'} (in sorted order here, which Python leaves open).
std::string set_text(const TextSet& values) {
  std::vector<common::Json> items(values.begin(), values.end());
  return common::pyrepr_set(items);
}

// Subject type and receiver type of the same member name; "role" has no receiver.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSubjectReceivers = {{
    {SubjectType::USER, SharingReceiverTypes::USER},
    {SubjectType::GROUP, SharingReceiverTypes::GROUP},
    {SubjectType::ORGANIZATION, SharingReceiverTypes::ORGANIZATION},
}};

}  // namespace

TextSet AuditReportType::ALL() {
  return {text(APP_USAGE), text(ADMIN_USAGE), text(PREDICTION_USAGE), text(SYSTEM_INFO)};
}

const TextSet EndpointAttribs::ALL = {text(IS_PUBLIC), text(IS_OPEN),
                                      text(IS_AVAILABLE_IN_READONLY_MODE)};

const TextSet NotificationChannelType::ALL = {text(WEBHOOK), text(EMAIL), text(INAPP),
                                              text(SLACK), text(DATABASE)};
const TextSet NotificationChannelWebhookContentType::ALL = {text(JSON), text(FORM)};
const TextSet NotificationLogStatus::ALL = {text(SUCCESS), text(FAILED), text(PENDING)};
const TextSet LearningTrack::ALL = {text(ML_DEVELOPMENT), text(ML_OPERATIONS),
                                    text(DATA_PREPARATION), text(BUSINESS_ANALYST)};

TextList ORMVersions::all() { return {text(V1), text(V2), text(V3), text(V3_SERVERLESS)}; }

const TextSet OAuth2GrantType::SUPPORTED = {text(AUTH_CODE), text(REFRESH_TOKEN),
                                            text(CLIENT_CREDENTIALS)};
const TextSet OAuth2GrantType::ALL = {text(AUTH_CODE), text(IMPLICIT), text(CLIENT_CREDENTIALS),
                                      text(PASSWORD), text(REFRESH_TOKEN)};

std::string OAuth2GrantType::lookup_supported(std::string_view value) {
  const std::string key(value);
  if (!ALL.count(key)) throw common::ValueError(fmt::format("Invalid {}: {}", "OAuth2GrantType", key));
  if (!SUPPORTED.count(key))
    throw common::ValueError(fmt::format("Unsupported {}: {}", "OAuth2GrantType", key));
  return key;
}

const TextSet OAuth2Scope::ALL = {text(FULL_READ_WRITE), text(OPENID), text(PROFILE), text(EMAIL)};

std::string OAuth2Scope::lookup(std::string_view value) {
  const std::string key(value);
  if (!ALL.count(key)) throw common::ValueError(fmt::format("Invalid {}: {}", "OAuth2Scope", key));
  return key;
}

TextSet OAuthIssuerTypes::all() { return {text(SNOWFLAKE), text(OKTA), text(AZURE)}; }

const TextSet OIDCLoginModes::ALL = {text(DISABLED), text(HIDDEN), text(DECOUPLED),
                                     text(OPTIONAL), text(REQUIRED)};

const std::map<std::string, std::string> ProductEntities::USER_FACING_NAMES = {
    {text(DATASET_INFO), text(gettext_noop("Dataset Info"))},
    {text(DATASET_DATA), text(gettext_noop("Dataset Data"))},
    {text(PROJECT), text(gettext_noop("Project"))},
    {text(DEPLOYMENT), text(gettext_noop("Deployment"))},
    {text(APPLICATION), text(gettext_noop("Application"))},
    {text(CUSTOM_MODEL), text(gettext_noop("Custom Model"))},
    {text(PREDICTION_ENVIRONMENT), text(gettext_noop("Prediction Environment"))},
    {text(MODEL_PACKAGE), text(gettext_noop("Model Package"))},
    {text(CUSTOM_ENVIRONMENT), text(gettext_noop("Custom Environment"))},
    {text(REGISTERED_MODEL), text(gettext_noop("Registered Model"))},
};
const TextSet ProductEntities::ALL = {
    text(DATASET_INFO),           text(DATASET_DATA),  text(PROJECT),
    text(DEPLOYMENT),             text(APPLICATION),   text(CUSTOM_MODEL),
    text(PREDICTION_ENVIRONMENT), text(MODEL_PACKAGE), text(CUSTOM_ENVIRONMENT),
    text(REGISTERED_MODEL)};

std::string ProductEntities::user_facing_name(std::string_view entity_type) {
  const auto found = USER_FACING_NAMES.find(std::string(entity_type));
  return found == USER_FACING_NAMES.end() ? std::string(entity_type) : found->second;
}

const TextSet RBACAccessLevel::ALL = {text(READ), text(WRITE), text(ADMIN)};
const TextList RBACRoleListQueryGlobalRoleOptions::ALL = {text(INCLUDED), text(EXCLUDED), text(ONLY)};
const TextList RBACRoleSource::All = {text(USER), text(GROUP), text(ORGANIZATION)};
const TextSet UserRole::ALL = {text(EXPERIENCED_DS),     text(NOVICE_DS),       text(BUSINESS_ANALYST),
                               text(SOFTWARE_DEVELOPER), text(PRODUCT_MANAGER), text(EXECUTIVE),
                               text(DIRECTOR),           text(OTHER)};
const std::map<int, std::string> UserType::USER_MAP = {{0, text(MEMBER)}};

const TextSet SubjectType::ALL = {text(USER), text(GROUP), text(ORGANIZATION), text(ROLE)};

const TextSet& SubjectType::get_all() { return ALL; }

TextSet SharingReceiverTypes::get_all() { return {text(USER), text(GROUP), text(ORGANIZATION)}; }

std::optional<std::string> SharingReceiverTypes::from_subject_type(std::string_view subject_type) {
  const TextSet& valid = SubjectType::get_all();
  if (!valid.count(std::string(subject_type)))
    throw common::ValueError(
        fmt::format("`subject_type` {} should be among {}", subject_type, set_text(valid)));
  for (const auto& [subject, receiver] : kSubjectReceivers)
    if (subject == subject_type) return text(receiver);
  return std::nullopt;
}

std::string SubjectType::from_sharing_receiver_type(std::string_view receiver_type) {
  const TextSet valid = SharingReceiverTypes::get_all();
  if (!valid.count(std::string(receiver_type)))
    throw common::ValueError(
        fmt::format("`receiver_type` {} should be among {}", receiver_type, set_text(valid)));
  for (const auto& [subject, receiver] : kSubjectReceivers)
    if (receiver == receiver_type) return text(subject);
  // Every receiver type has a pair; reaching here means the table above lost one.
  throw common::AssertionFailure(fmt::format("no subject type pairs with {}", receiver_type));
}

const TextSet UserIDPTypes::ALL = {text(QV_ACCOUNT), text(NATIVE)};
const TextSet SamlSsoConfigurationType::all_set = {text(METADATA_URL), text(METADATA), text(MANUAL)};
const TextSet SamlSsoMethod::all_set = {text(REDIRECT), text(POST)};
const TextSet SsoConfigSerializationFormat::all_set = {text(PYSAML)};

std::string RateLimitWindowType::default_() { return text(SECONDS); }
TextList RateLimitWindowType::all() { return {text(SECONDS), text(CURRENT_MONTH)}; }
TextList UserLimitResource::all() { return {text(MAX_UPLOAD_SIZE), text(MAX_UPLOAD_SIZE_CATALOG)}; }

const TextList UIThemeOptions::ALL = {text(LEGACY), text(DARK), text(LIGHT), text(MIDNIGHT_GRAY)};
const TextSet UserNotificationPlatform::ALL = {text(BROWSER), text(OTHER)};
const TextList UserNotificationSettingNames::ALL = {
    text(ON_KIVO_COMPLETE),           text(ON_PROJECT_SHARED),         text(ON_COMMENT_CREATED),
    text(ON_USER_MENTIONED),          text(ON_MODEL_DATA_DRIFTING),    text(ON_MODEL_ACCURACY_UNHEALTHY),
    text(ON_MODEL_SERVICE_UNHEALTHY)};
const TextSet ProductUsagePurpose::ALL = {text(PREPARE_DATA), text(EXPLORE_INSIGHTS),
                                          text(CREATE_AI_MODELS), text(DEPLOY_AND_MONITOR),
                                          text(USE_TORMA)};
const TextSet Products::ALL = {text(TORMA), text(STUDIO)};

}  // namespace torma::orn::access_catalog
