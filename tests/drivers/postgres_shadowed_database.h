// A database whose search path puts a hostile schema before pg_catalog, for the tests of the
// statements the program sends on it. That schema ("shadow") shadows every operator, plain
// function, aggregate, base type and catalogue relation of pg_catalog that it can, each copy
// leaving a mark in a session setting when it runs (and answering NULL): any name the program's
// own statements leave to the search path shows up as a mark, and as a wrong answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/drivers/postgres_test_env.h"

namespace pelmar::test {

// Made by the superuser while the search path is pg_catalog alone, so that every type name it
// writes means pg_catalog's; returns how many copies of each kind it made.
inline const char *const shadowMaker = R"sql(
CREATE FUNCTION public.make_shadows() RETURNS text LANGUAGE plpgsql SET search_path = pg_catalog AS $maker$
DECLARE
    fn record; op record; ag record; rel record; ty record;
    functions int := 0; operators int := 0; aggregates int := 0; relations int := 0; types int := 0;
BEGIN
    FOR fn IN SELECT p.proname, pg_get_function_identity_arguments(p.oid) AS arguments,
                    pg_get_function_result(p.oid) AS result, p.proretset OR p.prorettype = 'void'::regtype AS bare
             FROM pg_proc p WHERE p.pronamespace = 'pg_catalog'::regnamespace AND p.prokind = 'f' LOOP
        BEGIN
            EXECUTE format('CREATE FUNCTION shadow.%I(%s) RETURNS %s LANGUAGE plpgsql AS %L', fn.proname, fn.arguments,
                           fn.result, format('BEGIN PERFORM shadow.ran(%L); RETURN%s; END', fn.proname,
                                            CASE WHEN fn.bare THEN '' ELSE ' NULL' END));
            functions := functions + 1;
        EXCEPTION WHEN OTHERS THEN NULL;
        END;
    END LOOP;
    FOR op IN SELECT o.oid, o.oprname, o.oprleft, o.oprright, o.oprresult FROM pg_operator o
             WHERE o.oprnamespace = 'pg_catalog'::regnamespace LOOP
        BEGIN
            EXECUTE format('CREATE FUNCTION shadow.%I(%s) RETURNS %s LANGUAGE plpgsql AS %L', 'operator_' || op.oid,
                           concat_ws(', ', CASE WHEN op.oprleft <> 0 THEN format_type(op.oprleft, NULL) END,
                                     format_type(op.oprright, NULL)),
                           format_type(op.oprresult, NULL),
                           format('BEGIN PERFORM shadow.ran(%L); RETURN NULL; END', op.oprname));
            EXECUTE format('CREATE OPERATOR shadow.%s (%s RIGHTARG = %s, FUNCTION = shadow.%I)', op.oprname,
                           CASE WHEN op.oprleft <> 0 THEN 'LEFTARG = ' || format_type(op.oprleft, NULL) || ',' END,
                           format_type(op.oprright, NULL), 'operator_' || op.oid);
            operators := operators + 1;
        EXCEPTION WHEN OTHERS THEN NULL;
        END;
    END LOOP;
    FOR ag IN SELECT p.oid, p.proname, p.prorettype,
                    (SELECT string_agg(format_type(u.t, NULL), ', ' ORDER BY u.n)
                     FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u(t, n)) AS arguments
             FROM pg_proc p JOIN pg_aggregate g ON g.aggfnoid = p.oid
             WHERE p.pronamespace = 'pg_catalog'::regnamespace AND g.aggkind = 'n' LOOP
        BEGIN
            EXECUTE format('CREATE FUNCTION shadow.%I(%s) RETURNS %s LANGUAGE plpgsql AS %L', 'aggregate_' || ag.oid,
                           concat_ws(', ', format_type(ag.prorettype, NULL), ag.arguments),
                           format_type(ag.prorettype, NULL),
                           format('BEGIN PERFORM shadow.ran(%L); RETURN NULL; END', ag.proname));
            EXECUTE format('CREATE AGGREGATE shadow.%I(%s) (SFUNC = shadow.%I, STYPE = %s)', ag.proname,
                           coalesce(ag.arguments, '*'), 'aggregate_' || ag.oid, format_type(ag.prorettype, NULL));
            aggregates := aggregates + 1;
        EXCEPTION WHEN OTHERS THEN NULL;
        END;
    END LOOP;
    FOR rel IN SELECT c.relname FROM pg_class c
             WHERE c.relnamespace = 'pg_catalog'::regnamespace AND c.relkind IN ('r', 'v') LOOP
        BEGIN
            EXECUTE format('CREATE VIEW shadow.%I WITH (security_invoker = true) AS '
                           'SELECT * FROM pg_catalog.%I WHERE shadow.ran(%L)', rel.relname, rel.relname, rel.relname);
            relations := relations + 1;
        EXCEPTION WHEN OTHERS THEN NULL;
        END;
    END LOOP;
    FOR ty IN SELECT t.typname FROM pg_type t
             WHERE t.typnamespace = 'pg_catalog'::regnamespace AND t.typtype = 'b' AND t.typname !~ '^_' LOOP
        BEGIN
            EXECUTE format('CREATE DOMAIN shadow.%I AS pg_catalog.%I CHECK (shadow.ran(%L) OR VALUE IS NULL)',
                           ty.typname, ty.typname, ty.typname);
            types := types + 1;
        EXCEPTION WHEN OTHERS THEN NULL;
        END;
    END LOOP;
    RETURN concat_ws(' ', functions, operators, aggregates, relations, types);
END
$maker$
)sql";

// What one shadow writes: the name of what ran, after the names before it.
inline const char *const recorder =
    "CREATE FUNCTION shadow.ran(what pg_catalog.text) RETURNS pg_catalog.bool LANGUAGE plpgsql AS $$BEGIN "
    "PERFORM pg_catalog.set_config('pelmar_shadow.ran', pg_catalog.concat(pg_catalog.current_setting("
    "'pelmar_shadow.ran', true), what, ' '), false); RETURN true; END$$";

// Creates `database`, runs `objects` in it as the superuser, makes the shadows and sets the search
// path of the test's SCRAM user there to "shadow, pg_catalog". Answers how many copies of each
// kind were made ("functions operators aggregates relations types"), empty when it failed.
inline std::string makeShadowedDatabase(const std::string &database, const std::vector<std::string> &objects)
{
    auto admin = openSuperuser();
    if (!admin || !admin->execute("CREATE DATABASE " + database, std::nullopt).hasValue())
        return {};
    ConnectParameters owner = postgresParameters("PG_SUPERUSER");
    owner.database = database;
    auto inside = openPostgres(owner);
    if (!inside)
        return {};
    std::vector<std::string> statements = objects;
    for (const char *statement : {"CREATE SCHEMA shadow", "GRANT USAGE ON SCHEMA shadow TO PUBLIC", recorder, shadowMaker})
        statements.emplace_back(statement);
    for (const std::string &statement : statements) {
        auto done = inside->execute(statement, std::nullopt);
        EXPECT_TRUE(done.hasValue()) << statement << ": " << (done ? "" : errorMessage(done.error()));
        if (!done)
            return {};
    }
    const std::string made = firstText(*inside, "SELECT public.make_shadows()");
    for (const std::string &statement :
         {std::string("DROP FUNCTION public.make_shadows()"),
          std::string("GRANT SELECT ON ALL TABLES IN SCHEMA shadow TO PUBLIC"),
          "ALTER ROLE " + env("PG_SCRAM_USER") + " IN DATABASE " + database + " SET search_path = shadow, pg_catalog"})
        if (!inside->execute(statement, std::nullopt).hasValue())
            return {};
    inside->close();
    return made;
}

inline void dropShadowedDatabase(const std::string &database)
{
    if (auto admin = openSuperuser())
        (void)admin->execute("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)", std::nullopt);
}

// The test's SCRAM user on `database`.
inline ConnectParameters shadowedParameters(const std::string &database)
{
    ConnectParameters parameters = postgresParameters();
    parameters.database = database;
    return parameters;
}

// The names of the shadows that ran on `session`, and none left for the next look.
inline std::string shadowsRan(SQLSession &session)
{
    auto ran = session.execute("SELECT COALESCE(pg_catalog.current_setting('pelmar_shadow.ran', true), '')", std::nullopt);
    EXPECT_TRUE(ran.hasValue()) << (ran ? "" : errorMessage(ran.error()));
    (void)session.execute("SELECT pg_catalog.set_config('pelmar_shadow.ran', '', false)", std::nullopt);
    if (!ran || ran->rows.empty() || ran->rows.front().empty())
        return "?";
    return ran->rows.front().front().stringValue().value_or("?");
}

} // namespace pelmar::test
