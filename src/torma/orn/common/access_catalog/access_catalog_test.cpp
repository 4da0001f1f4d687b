#include "torma/orn/common/access_catalog/access_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "torma/common/error.h"

namespace torma::orn::access_catalog {
namespace {

TEST(AccessCatalog, MembersHoldTheirTexts) {
  struct Case {
    std::string_view value, text;
  };
  const std::vector<Case> cases = {
      {AuditReportType::PREDICTION_USAGE, "PREDICTION_USAGE"},
      {EndpointAttribs::IS_AVAILABLE_IN_READONLY_MODE, "is_available_in_readonly_mode"},
      {NotificationsBroker::PING_KEY, "NotificationsBrokerPing"},
      {NotificationChannelType::INAPP, "InApp"},
      {NotificationChannelWebhookContentType::FORM, "application/x-www-form-urlencoded"},
      {NotificationLogStatus::PENDING, "pending"},
      {NotificationsNotifyType::NOTIFICATION, "notification"},
      {JWTClaims::SUBJECT_CLAIM_NAME, "sub"},
      {JWTClaims::SCOPES_CLAIM_NAME, "scope"},
      {LoginStatus::SUCCESS, "0"},
      {LoginStatus::EXPIRED_PASSWORD, "2"},
      {LoginStatus::INTERNAL_AUTH_DISABLED, "INTERNAL_AUTH_DISABLED"},
      {OAuth2GrantType::AUTH_CODE, "authorization_code"},
      {OAuth2Scope::DEFAULT, "scope:all"},
      {OAuth2Scope::IMPERSONATION, "impersonation"},
      {OIDCLoginModes::DECOUPLED, "DECOUPLED"},
      {UserProfileStatus::OK, "0"},
      {UserProfileStatus::NOT_LOGGED_IN, "-1"},
      {UserServiceError::INVALID_CREDENTIALS,
       "The username and/or password combination does not match our records."},
      {UserServiceError::USERNAME_NOT_FOUND_INVITE_CODE,
       "Username {username} not found with invite code: {code}"},
      {SharingReceiverTypes::ORGANIZATION, "organization_id"},
      {UserIDPTypes::QV_ACCOUNT, "qvaccount"},
      {UIThemeOptions::MIDNIGHT_GRAY, "midnight-gray"},
      {UserNotificationSettingNames::MUTE_EMAIL_NOTIFICATION, "mute_email_notification"},
      {gettext_noop("Dataset Info"), "Dataset Info"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.text);

  static_assert(HTTPNot5xxStatusCodes::OK == 200);
  static_assert(HTTPNot5xxStatusCodes::PERMANENT_REDIRECT == 302);
  static_assert(HTTPNot5xxStatusCodes::TOO_MANY_REQUESTS == 429);
  static_assert(HTTPStatusCodeEnum::NOT_FOUND == 404);  // inherited
  static_assert(HTTPStatusCodeEnum::SERVICE_UNAVAILABLE == 503);
  EXPECT_EQ(UserType::USER_MAP, (std::map<int, std::string>{{0, "member"}}));
}

TEST(AccessCatalog, CollectionsHoldExactlyTheirValues) {
  EXPECT_EQ(EndpointAttribs::ALL, (TextSet{"is_public", "is_open", "is_available_in_readonly_mode"}));
  EXPECT_TRUE(NotificationChannelType::ALL.count("Webhook"));
  EXPECT_FALSE(NotificationChannelType::ALL.count("webhook"));
  EXPECT_FALSE(NotificationChannelType::ALL.count("INAPP"));
  EXPECT_EQ(OAuth2GrantType::SUPPORTED,
            (TextSet{"authorization_code", "refresh_token", "client_credentials"}));
  EXPECT_EQ(OAuth2Scope::ALL, (TextSet{"scope:all", "openid", "profile", "email"}));
  EXPECT_EQ(RBACRoleSource::All, (TextList{"user", "group", "organization"}));
  EXPECT_EQ(RBACRoleListQueryGlobalRoleOptions::ALL, (TextList{"included", "excluded", "only"}));
  EXPECT_EQ(UIThemeOptions::ALL, (TextList{"legacy", "dark", "light", "midnight-gray"}));
  EXPECT_EQ(SamlSsoMethod::all_set, (TextSet{"REDIRECT", "POST"}));
  EXPECT_FALSE(SamlSsoMethod::all_set.count("post"));
  EXPECT_EQ(SsoConfigSerializationFormat::all_set, TextSet{"PYSAML"});
  EXPECT_EQ(UserIDPTypes::ALL, (TextSet{"qvaccount", "native"}));
  EXPECT_EQ(SamlSsoConfigurationType::all_set, (TextSet{"METADATA_URL", "METADATA", "MANUAL"}));
  EXPECT_EQ(UserNotificationSettingNames::ALL.front(), "on_kivo_complete");
  EXPECT_EQ(UserNotificationSettingNames::ALL.back(), "on_model_service_unhealthy");

  struct Count {
    const char* name;
    std::size_t size, expected;
  };
  const std::vector<Count> counts = {
      {"NotificationChannelType", NotificationChannelType::ALL.size(), 5},
      {"NotificationLogStatus", NotificationLogStatus::ALL.size(), 3},
      {"LearningTrack", LearningTrack::ALL.size(), 4},
      {"OAuth2GrantType", OAuth2GrantType::ALL.size(), 5},
      {"OIDCLoginModes", OIDCLoginModes::ALL.size(), 5},
      {"ProductEntities", ProductEntities::ALL.size(), 10},
      {"ProductEntities labels", ProductEntities::USER_FACING_NAMES.size(), 10},
      {"RBACAccessLevel", RBACAccessLevel::ALL.size(), 3},
      {"UserRole", UserRole::ALL.size(), 8},
      {"SubjectType", SubjectType::ALL.size(), 4},
      {"UserNotificationPlatform", UserNotificationPlatform::ALL.size(), 2},
      {"UserNotificationSettingNames", UserNotificationSettingNames::ALL.size(), 7},
      {"ProductUsagePurpose", ProductUsagePurpose::ALL.size(), 5},
      {"Products", Products::ALL.size(), 2},
  };
  for (const auto& c : counts) EXPECT_EQ(c.size, c.expected) << c.name;
  EXPECT_FALSE(UserNotificationSettingNames::ALL.end() !=
               std::find(UserNotificationSettingNames::ALL.begin(),
                         UserNotificationSettingNames::ALL.end(), "mute_email_notification"));
}

TEST(AccessCatalog, ListingOperationsBuildANewCollectionEachCall) {
  TextSet audit = AuditReportType::ALL();
  EXPECT_EQ(audit, (TextSet{"APP_USAGE", "ADMIN_USAGE", "PREDICTION_USAGE", "SYSTEM_INFO"}));
  audit.clear();
  EXPECT_EQ(AuditReportType::ALL().size(), 4u);

  TextList versions = ORMVersions::all();
  EXPECT_EQ(versions, (TextList{"v1", "v2", "v3", "v3-serverless"}));
  versions.pop_back();
  EXPECT_EQ(ORMVersions::all().size(), 4u);

  TextSet issuers = OAuthIssuerTypes::all();
  issuers.insert("other");
  EXPECT_EQ(OAuthIssuerTypes::all(), (TextSet{"snowflake", "okta", "azure"}));

  TextSet receivers = SharingReceiverTypes::get_all();
  receivers.clear();
  EXPECT_EQ(SharingReceiverTypes::get_all(), (TextSet{"user_id", "group_id", "organization_id"}));
  EXPECT_EQ(&SubjectType::get_all(), &SubjectType::ALL);

  EXPECT_EQ(RateLimitWindowType::default_(), "seconds");
  TextList windows = RateLimitWindowType::all();
  windows.clear();
  EXPECT_EQ(RateLimitWindowType::all(), (TextList{"seconds", "current_month"}));
  EXPECT_EQ(UserLimitResource::all(), (TextList{"max_upload_size", "max_upload_size_catalog"}));
}

TEST(AccessCatalog, LookupsAndConversions) {
  EXPECT_EQ(OAuth2Scope::lookup("openid"), "openid");
  EXPECT_EQ(OAuth2Scope::lookup(OAuth2Scope::DEFAULT), "scope:all");
  EXPECT_EQ(OAuth2GrantType::lookup_supported("client_credentials"), "client_credentials");
  EXPECT_EQ(ProductEntities::user_facing_name("CUSTOM_MODEL"), "Custom Model");
  EXPECT_EQ(ProductEntities::user_facing_name("custom_model"), "custom_model");
  EXPECT_EQ(SharingReceiverTypes::from_subject_type("group"), "group_id");
  EXPECT_EQ(SharingReceiverTypes::from_subject_type("role"), std::nullopt);
  EXPECT_EQ(SubjectType::from_sharing_receiver_type("organization_id"), "organization");
  for (const auto& receiver : SharingReceiverTypes::get_all())
    EXPECT_EQ(SharingReceiverTypes::from_subject_type(SubjectType::from_sharing_receiver_type(receiver)),
              receiver);

  struct Failure {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {[] { OAuth2Scope::lookup("impersonation"); }, "Invalid OAuth2Scope: impersonation"},
      {[] { OAuth2Scope::lookup("OPENID"); }, "Invalid OAuth2Scope: OPENID"},
      {[] { OAuth2GrantType::lookup_supported("password"); }, "Unsupported OAuth2GrantType: password"},
      {[] { OAuth2GrantType::lookup_supported("implicit"); }, "Unsupported OAuth2GrantType: implicit"},
      {[] { OAuth2GrantType::lookup_supported("device_code"); }, "Invalid OAuth2GrantType: device_code"},
      {[] { SharingReceiverTypes::from_subject_type("user_id"); },
       "`subject_type` user_id should be among {'group', 'organization', 'role', 'user'}"},
      {[] { SharingReceiverTypes::from_subject_type("USER"); },
       "`subject_type` USER should be among {'group', 'organization', 'role', 'user'}"},
      {[] { SubjectType::from_sharing_receiver_type("user"); },
       "`receiver_type` user should be among {'group_id', 'organization_id', 'user_id'}"},
  };
  for (const auto& f : failures) {
    try {
      f.call();
      ADD_FAILURE() << "no error for: " << f.message;
    } catch (const common::ValueError& error) {
      EXPECT_EQ(error.message(), f.message);
      EXPECT_EQ(error.kind(), "ValueError");
    }
  }
}

}  // namespace
}  // namespace torma::orn::access_catalog
