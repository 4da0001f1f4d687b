#pragma once
// The security and administration constants this system shares with the wider platform:
// audit report types, endpoint attributes, HTTP status codes, sign-in, OAuth, OpenID Connect
// and single-sign-on names, notification channels, role-based access entities and levels,
// rate-limit windows, sharing subjects and receivers, user settings and errors. Nothing here
// calls the rest of the system; the platform reads these by class and member name.
//
// Every class is a holder of named constants, never instantiated. A member is its value (a
// text, or an integer for the HTTP codes). Collection constants are built once, when the
// library loads, and never change (`const`); operations that list values build a new
// collection on every call, except `SubjectType::get_all`, which returns its constant.
// Membership and lookups compare exact texts: no case folding, no trimming.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace torma::orn::access_catalog {

using TextSet = std::set<std::string>;
using TextList = std::vector<std::string>;

// Marks a text for the translation catalogue and returns it unchanged; it is translated
// where it is shown.
constexpr std::string_view gettext_noop(std::string_view message) { return message; }

// ---- module form, audit, HTTP status, notifications, service settings ----

struct AuditReportType {
  static constexpr std::string_view APP_USAGE = "APP_USAGE";
  static constexpr std::string_view ADMIN_USAGE = "ADMIN_USAGE";
  static constexpr std::string_view PREDICTION_USAGE = "PREDICTION_USAGE";
  static constexpr std::string_view SYSTEM_INFO = "SYSTEM_INFO";
  // An operation, unlike the ALL constants of the other classes.
  static TextSet ALL();
};

struct EndpointAttribs {
  static constexpr std::string_view IS_PUBLIC = "is_public";
  static constexpr std::string_view IS_OPEN = "is_open";
  static constexpr std::string_view IS_AVAILABLE_IN_READONLY_MODE = "is_available_in_readonly_mode";
  static const TextSet ALL;
};

struct HTTPNot5xxStatusCodes {
  static constexpr int OK = 200;
  static constexpr int CREATED = 201;
  static constexpr int ACCEPTED = 202;
  static constexpr int NO_CONTENT = 204;
  // The platform's catalogue declares 302 (Found) under this name, though the name spells the
  // reason phrase of 308. Kept at 302: this is the value the platform exchanges under it.
  static constexpr int PERMANENT_REDIRECT = 302;
  static constexpr int BAD_REQUEST = 400;
  static constexpr int UNAUTHORIZED = 401;
  static constexpr int FORBIDDEN = 403;
  static constexpr int NOT_FOUND = 404;
  static constexpr int METHOD_NOT_ALLOWED = 405;
  static constexpr int NOT_ACCEPTABLE = 406;
  static constexpr int CONFLICT = 409;
  static constexpr int GONE = 410;
  static constexpr int REQUEST_ENTITY_TOO_LARGE = 413;
  static constexpr int UNSUPPORTED_MEDIA_TYPE = 415;
  static constexpr int UNPROCESSABLE_ENTITY = 422;
  static constexpr int TOO_MANY_REQUESTS = 429;
};

struct HTTPStatusCodeEnum : HTTPNot5xxStatusCodes {
  static constexpr int INTERNAL_SERVER_ERROR = 500;
  static constexpr int NOT_IMPLEMENTED = 501;
  static constexpr int BAD_GATEWAY = 502;
  static constexpr int SERVICE_UNAVAILABLE = 503;
};

struct NotificationsBroker {
  static constexpr std::string_view PING_KEY = "NotificationsBrokerPing";
};

struct NotificationChannelType {
  static constexpr std::string_view WEBHOOK = "Webhook";
  static constexpr std::string_view EMAIL = "Email";
  static constexpr std::string_view INAPP = "InApp";
  static constexpr std::string_view SLACK = "Slack";
  static constexpr std::string_view DATABASE = "Database";
  static const TextSet ALL;
};

struct NotificationChannelWebhookContentType {
  static constexpr std::string_view JSON = "application/json";
  static constexpr std::string_view FORM = "application/x-www-form-urlencoded";
  static const TextSet ALL;
};

struct NotificationLogStatus {
  static constexpr std::string_view SUCCESS = "success";
  static constexpr std::string_view FAILED = "failed";
  static constexpr std::string_view PENDING = "pending";
  static const TextSet ALL;
};

struct NotificationsNotifyType {
  static constexpr std::string_view NOTIFICATION = "notification";
};

struct LearningTrack {
  static constexpr std::string_view ML_DEVELOPMENT = "ml_development";
  static constexpr std::string_view ML_OPERATIONS = "ml_operations";
  // Our name and value for the data-preparation track.
  static constexpr std::string_view DATA_PREPARATION = "data_preparation";
  static constexpr std::string_view BUSINESS_ANALYST = "business_analyst";
  static const TextSet ALL;
};

struct ORMVersions {
  static constexpr std::string_view V1 = "v1";
  static constexpr std::string_view V2 = "v2";
  static constexpr std::string_view V3 = "v3";
  // Our name and value for the further provisioning variant.
  static constexpr std::string_view V3_SERVERLESS = "v3-serverless";
  // A new list on every call, in declaration order.
  static TextList all();
};

// ---- sign-in, OAuth, OpenID Connect, access entities ----

struct JWTClaims {
  static constexpr std::string_view SUBJECT_CLAIM_NAME = "sub";
  static constexpr std::string_view SCOPES_CLAIM_NAME = "scope";
};

// What "/account/login" returns; the first three are one-digit texts, not integers.
struct LoginStatus {
  static constexpr std::string_view SUCCESS = "0";
  static constexpr std::string_view GENERIC_FAILURE = "1";
  static constexpr std::string_view EXPIRED_PASSWORD = "2";
  static constexpr std::string_view MFA_REQUIRED = "MFA_REQUIRED";
  static constexpr std::string_view MFA_NOT_REQUIRED = "MFA_NOT_REQUIRED";
  static constexpr std::string_view INTERNAL_AUTH_DISABLED = "INTERNAL_AUTH_DISABLED";
};

struct OAuth2GrantType {
  static constexpr std::string_view AUTH_CODE = "authorization_code";
  static constexpr std::string_view IMPLICIT = "implicit";
  static constexpr std::string_view CLIENT_CREDENTIALS = "client_credentials";
  static constexpr std::string_view PASSWORD = "password";
  static constexpr std::string_view REFRESH_TOKEN = "refresh_token";
  static const TextSet SUPPORTED;
  static const TextSet ALL;
  // `value` when it is a supported grant type; ValueError "Invalid ..." outside ALL,
  // "Unsupported ..." outside SUPPORTED.
  static std::string lookup_supported(std::string_view value);
};

struct OAuth2Scope {
  static constexpr std::string_view FULL_READ_WRITE = "scope:all";
  static constexpr std::string_view OPENID = "openid";
  static constexpr std::string_view PROFILE = "profile";
  static constexpr std::string_view EMAIL = "email";
  // A member, but not in ALL: lookup refuses it.
  static constexpr std::string_view IMPERSONATION = "impersonation";
  static constexpr std::string_view DEFAULT = FULL_READ_WRITE;
  static const TextSet ALL;
  // `value` when it is in ALL; otherwise ValueError "Invalid OAuth2Scope: <value>".
  static std::string lookup(std::string_view value);
};

struct OAuthIssuerTypes {
  static constexpr std::string_view SNOWFLAKE = "snowflake";
  static constexpr std::string_view OKTA = "okta";
  static constexpr std::string_view AZURE = "azure";
  static TextSet all();
};

struct OIDCLoginModes {
  static constexpr std::string_view DISABLED = "DISABLED";
  static constexpr std::string_view HIDDEN = "HIDDEN";
  static constexpr std::string_view DECOUPLED = "DECOUPLED";
  static constexpr std::string_view OPTIONAL = "OPTIONAL";
  static constexpr std::string_view REQUIRED = "REQUIRED";
  static const TextSet ALL;
};

struct ProductEntities {
  static constexpr std::string_view DATASET_INFO = "DATASET_INFO";
  static constexpr std::string_view DATASET_DATA = "DATASET_DATA";
  static constexpr std::string_view PROJECT = "PROJECT";
  static constexpr std::string_view DEPLOYMENT = "DEPLOYMENT";
  static constexpr std::string_view APPLICATION = "APPLICATION";
  static constexpr std::string_view CUSTOM_MODEL = "CUSTOM_MODEL";
  static constexpr std::string_view PREDICTION_ENVIRONMENT = "PREDICTION_ENVIRONMENT";
  static constexpr std::string_view MODEL_PACKAGE = "MODEL_PACKAGE";
  static constexpr std::string_view CUSTOM_ENVIRONMENT = "CUSTOM_ENVIRONMENT";
  static constexpr std::string_view REGISTERED_MODEL = "REGISTERED_MODEL";
  // Untranslated display labels, marked for the catalogue.
  static const std::map<std::string, std::string> USER_FACING_NAMES;
  static const TextSet ALL;
  // The label, or `entity_type` itself when it has none.
  static std::string user_facing_name(std::string_view entity_type);
};

// ---- users, roles, access, sharing ----

struct RBACAccessLevel {
  static constexpr std::string_view READ = "read";
  static constexpr std::string_view WRITE = "write";
  static constexpr std::string_view ADMIN = "admin";
  static const TextSet ALL;
};

struct RBACRoleListQueryGlobalRoleOptions {
  static constexpr std::string_view INCLUDED = "included";
  static constexpr std::string_view EXCLUDED = "excluded";
  static constexpr std::string_view ONLY = "only";
  static const TextList ALL;
};

struct RBACRoleSource {
  static constexpr std::string_view USER = "user";
  static constexpr std::string_view GROUP = "group";
  static constexpr std::string_view ORGANIZATION = "organization";
  // Named `All`, not `ALL`, as the platform reads it.
  static const TextList All;
};

struct UserRole {
  static constexpr std::string_view EXPERIENCED_DS = "experienced_ds";
  static constexpr std::string_view NOVICE_DS = "novice_ds";
  static constexpr std::string_view BUSINESS_ANALYST = "business_analyst";
  static constexpr std::string_view SOFTWARE_DEVELOPER = "software_developer";
  static constexpr std::string_view PRODUCT_MANAGER = "product_manager";
  static constexpr std::string_view EXECUTIVE = "executive";
  static constexpr std::string_view DIRECTOR = "director";
  static constexpr std::string_view OTHER = "other";
  static const TextSet ALL;
};

struct UserType {
  static constexpr std::string_view MEMBER = "member";
  // Keyed by the integer 0, not the text "0".
  static const std::map<int, std::string> USER_MAP;
};

// `statusCode` of "/account/profile": texts, not integers.
struct UserProfileStatus {
  static constexpr std::string_view OK = "0";
  static constexpr std::string_view NOT_LOGGED_IN = "-1";
};

// Messages with `{username}` and `{code}` placeholders that the raiser fills.
struct UserServiceError {
  static constexpr std::string_view ACCOUNT_NOT_APPROVED = "This account has not been approved yet.";
  static constexpr std::string_view ACCOUNT_DISABLED = "This account has been disabled.";
  static constexpr std::string_view ALREADY_APPROVED = "Username {username} has been approved already";
  static constexpr std::string_view INVALID_CREDENTIALS =
      "The username and/or password combination does not match our records.";
  static constexpr std::string_view INVALID_EMAIL = "Invalid email";
  static constexpr std::string_view INVALID_INVITE = "Invalid invite";
  static constexpr std::string_view PASSWORD_EXPIRED = "Password expired";
  static constexpr std::string_view USERNAME_NOT_FOUND_INVITE_CODE =
      "Username {username} not found with invite code: {code}";
  static constexpr std::string_view USERNAME_ALREADY_TAKEN = "Username {username} is already taken";
  static constexpr std::string_view INTERNAL_AUTH_DISABLED = "Internal authentication is not allowed";
};

struct SubjectType {
  static constexpr std::string_view USER = "user";
  static constexpr std::string_view GROUP = "group";
  static constexpr std::string_view ORGANIZATION = "organization";
  static constexpr std::string_view ROLE = "role";
  static const TextSet ALL;
  // The constant itself, not a copy.
  static const TextSet& get_all();
  // The subject type paired with a receiver type; ValueError for a text that is none.
  static std::string from_sharing_receiver_type(std::string_view receiver_type);
};

struct SharingReceiverTypes {
  static constexpr std::string_view USER = "user_id";
  static constexpr std::string_view GROUP = "group_id";
  static constexpr std::string_view ORGANIZATION = "organization_id";
  // A new set on every call.
  static TextSet get_all();
  // The receiver type paired with a subject type; nothing for "role", which has no pair;
  // ValueError for a text that is no subject type.
  static std::optional<std::string> from_subject_type(std::string_view subject_type);
};

// ---- single sign-on, limits, themes, notification settings ----

struct UserIDPTypes {
  static constexpr std::string_view QV_ACCOUNT = "qvaccount";
  static constexpr std::string_view NATIVE = "native";
  static const TextSet ALL;
};

struct SamlSsoConfigurationType {
  static constexpr std::string_view METADATA_URL = "METADATA_URL";
  static constexpr std::string_view METADATA = "METADATA";
  static constexpr std::string_view MANUAL = "MANUAL";
  static const TextSet all_set;
};

// The SAML 2.0 HTTP Redirect and HTTP POST bindings.
struct SamlSsoMethod {
  static constexpr std::string_view REDIRECT = "REDIRECT";
  static constexpr std::string_view POST = "POST";
  static const TextSet all_set;
};

struct SsoConfigSerializationFormat {
  static constexpr std::string_view PYSAML = "PYSAML";
  static const TextSet all_set;
};

struct RateLimitWindowType {
  static constexpr std::string_view SECONDS = "seconds";
  static constexpr std::string_view CURRENT_MONTH = "current_month";
  static std::string default_();
  static TextList all();
};

struct UserLimitResource {
  static constexpr std::string_view MAX_UPLOAD_SIZE = "max_upload_size";
  static constexpr std::string_view MAX_UPLOAD_SIZE_CATALOG = "max_upload_size_catalog";
  static TextList all();
};

struct UIThemeOptions {
  static constexpr std::string_view LEGACY = "legacy";
  static constexpr std::string_view DARK = "dark";
  static constexpr std::string_view LIGHT = "light";
  static constexpr std::string_view MIDNIGHT_GRAY = "midnight-gray";
  static const TextList ALL;
};

struct UserNotificationPlatform {
  static constexpr std::string_view BROWSER = "browser";
  static constexpr std::string_view OTHER = "other";
  static const TextSet ALL;
};

struct UserNotificationSettingNames {
  // A member, but not in ALL.
  static constexpr std::string_view MUTE_EMAIL_NOTIFICATION = "mute_email_notification";
  static constexpr std::string_view ON_KIVO_COMPLETE = "on_kivo_complete";
  static constexpr std::string_view ON_PROJECT_SHARED = "on_project_shared";
  static constexpr std::string_view ON_COMMENT_CREATED = "on_comment_created";
  static constexpr std::string_view ON_USER_MENTIONED = "on_user_mentioned";
  static constexpr std::string_view ON_MODEL_DATA_DRIFTING = "on_model_data_drifting";
  static constexpr std::string_view ON_MODEL_ACCURACY_UNHEALTHY = "on_model_accuracy_unhealthy";
  static constexpr std::string_view ON_MODEL_SERVICE_UNHEALTHY = "on_model_service_unhealthy";
  // A fixed sequence of the seven event settings.
  static const TextList ALL;
};

struct ProductUsagePurpose {
  static constexpr std::string_view PREPARE_DATA = "prepare_data";
  static constexpr std::string_view EXPLORE_INSIGHTS = "explore_insights";
  static constexpr std::string_view CREATE_AI_MODELS = "create_ai_models";
  static constexpr std::string_view DEPLOY_AND_MONITOR = "deploy_and_monitor";
  // Our name and value for the general use of one product of the platform.
  static constexpr std::string_view USE_TORMA = "use_torma";
  static const TextSet ALL;
};

// Product lines the role-based access system tells apart; names and values are ours, each
// valued by its own name.
struct Products {
  static constexpr std::string_view TORMA = "TORMA";
  static constexpr std::string_view STUDIO = "STUDIO";
  static const TextSet ALL;
};

}  // namespace torma::orn::access_catalog
